#pragma once

#include <optional>
#include <string>

// Opens the web UI on this machine ("https://localhost:<web UI port>" and the
// path, e.g. "/pin") in the desktop's browser.
void open_web_ui(const std::optional<std::string> &path = std::nullopt);
