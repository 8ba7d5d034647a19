#pragma once
// The entry point of the pairing protocol: the HTTPS server on the base port
// - 5 (client certificates; everything but public information and pairing
// happens there) and the HTTP server on the base port.

namespace pairhttp {

  // Runs on a core listener thread of its own. Loads the paired devices and
  // the host's TLS identity, serves both servers on listener threads of their
  // own until the process-wide "shutdown" event is raised or closed, then
  // stops them. Throws when the HTTPS server cannot load the TLS files.
  void start();

}  // namespace pairhttp
