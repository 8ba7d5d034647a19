#pragma once
// What the tray menu asks of the rest of the host: the web UI, the browser,
// restarting and quitting. Each forwards to the foundation's or the platform
// layer's operation of the same purpose.

#include <optional>
#include <string>

namespace host_operations {

  // The web UI on this machine ("https://localhost:" and the web UI port),
  // followed by the path when one is given.
  void open_web_ui(const std::optional<std::string> &path);

  // The desktop's browser through xdg-open, else gio.
  void open_url(const std::string &url);

  void restart_host();

  // Exit code 0 through the host's ordinary shutdown ("stop" to a supervisor).
  void quit_host();

}  // namespace host_operations
