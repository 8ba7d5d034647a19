#pragma once
// The web administration server: HTTPS on base port + 1, serving the pages
// and the JSON API of the route table behind the start-up guard.

namespace confighttp {

  // Runs on a core listener thread: serves until the process "shutdown"
  // event is raised or closed, then stops the server and returns. Returns at
  // once when shutdown was requested already. Throws when the TLS files
  // cannot be loaded.
  void start();

}  // namespace confighttp
