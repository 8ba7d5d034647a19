#pragma once
// The text syntax of the configuration file and of "name=value" arguments:
// one "name = value" entry a line, "#" starts a comment, and a value that
// begins with "[" runs to its matching "]" across lines.

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace config {

  // Setting name -> raw value text.
  using setting_table = std::unordered_map<std::string, std::string>;

  struct parsed_entry {
    const char *next;  // where the next entry starts
    std::optional<std::pair<std::string, std::string>> entry;
  };

  // Parses one entry of [begin, end).
  parsed_entry parse_setting_entry(const char *begin, const char *end);

  // The whole text; the first occurrence of a name wins.
  setting_table split_settings_text(const std::string &text);

}  // namespace config
