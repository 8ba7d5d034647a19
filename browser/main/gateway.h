#pragma once
// The state every route of one gateway run shares. Made once at start-up;
// afterwards only the slot channels, the active ticket and what the gateway
// learns from sign-ins change.

#include "common/context.h"
#include "common/shared_slot.h"
#include "common/tcp_connection.h"
#include "main/known_signins.h"
#include "main/slot_channel.h"

#include <httpkit/login_throttle.h>

#include <memory>
#include <string>

namespace quillmere {

  class webtransport_server;

  struct gateway {
    std::string bridge;  // IP literal and port of the host's loopback bridge
    std::string origin;  // compared byte for byte with "Origin" headers
    std::shared_ptr<webtransport_server> wt;  // performs upgrades for the stream session
    // Half of each request channel at most for one browser address.
    slot_channel requests {8, 4};  // "/api" and "/clipboard"
    slot_channel fileRequests {2, 1};  // "/files"
    slot_channel sessions {1};  // the one stream session
    shared_slot<const std::string> activeTicket;  // the running session's ticket, null when none
    known_signins signins;  // the sign-in tokens the host granted, which "/files" asks for
    httpkit::login_throttle signInFailures;  // wrong passwords and malformed sign-ins per browser address

    // A fresh bridge connection: the dial gives up after 2 s or when the
    // context ends; the connection starts with a 3 s deadline.
    outcome<std::unique_ptr<tcp_connection>> connect(const context_ptr &ctx) const;
  };

}  // namespace quillmere
