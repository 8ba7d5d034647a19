#include "pairing/veltrane_https.h"

namespace pairhttp {

  VeltraneHTTPS::~VeltraneHTTPS() {
    try {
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
