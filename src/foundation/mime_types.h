#pragma once
// Content types of the static files the web UI serves.

#include <map>
#include <optional>
#include <string>
#include <string_view>

// Keys are extensions without the dot; case matters.
extern const std::map<std::string, std::string, std::less<>> mime_type_table;

std::optional<std::string_view> mime_type_for_extension(std::string_view extension);
