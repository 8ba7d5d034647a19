#pragma once
// Opening the host's web UI, which the tray's entries and its pairing
// notification ask for.

#include <optional>
#include <string>

namespace host_operations {

  // "https://localhost:" and the web UI port, followed by the path when one
  // is given, in the desktop's browser.
  void open_web_ui(const std::optional<std::string> &path);

}  // namespace host_operations
