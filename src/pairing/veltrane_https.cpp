#include "pairing/veltrane_https.h"

#include "pairing/verified_peers.h"

namespace pairhttp {

  VeltraneHTTPS::~VeltraneHTTPS() {
    try {
      if (!verified_peer_key_.empty()) {
        forget_verified_peer(verified_peer_key_);
      }
      auto &socket = next_layer();
      if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
        // Stops at the first read or write that would block: the peer's own
        // close_notify is never waited for.
        shutdown(ignored);
      }
    }
    catch (...) {
    }
  }

}  // namespace pairhttp
