#pragma once
// Host actions asked of the platform by the tray and the web interface:
// opening a URL in the desktop's browser, restarting the host, powering the
// machine off.

#include <string>

namespace platf {

  // Logs the outcome; the opener runs detached.
  void open_url_in_browser(const std::string &url);

  // Returns at once; the host then shuts down in its usual order and either
  // the supervisor restarts it or it re-executes itself at exit.
  void restart_host();

  // At-exit handler: replaces the process with a fresh copy of the host.
  void reexec_self();

}  // namespace platf

// True when a power-off command was accepted; false on distributions without
// automated shutdown or when every command failed.
bool shutdown_host();
