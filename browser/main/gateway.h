#pragma once
// The state every route of one gateway run shares. Made once at start-up;
// only the slot channels and the active ticket change afterwards.

#include "common/context.h"
#include "common/shared_slot.h"
#include "common/tcp_connection.h"
#include "main/slot_channel.h"

#include <memory>
#include <string>

namespace quillmere {

  class webtransport_server;

  struct gateway {
    std::string bridge;  // IP literal and port of the host's loopback bridge
    std::string origin;  // compared byte for byte with "Origin" headers
    std::shared_ptr<webtransport_server> wt;  // performs upgrades for the stream session
    slot_channel requests {8};  // "/api" and "/clipboard"
    slot_channel fileRequests {2};  // "/files"
    slot_channel sessions {1};  // the one stream session
    shared_slot<const std::string> activeTicket;  // the running session's ticket, null when none

    // A fresh bridge connection: the dial gives up after 2 s or when the
    // context ends; the connection starts with a 3 s deadline.
    outcome<std::unique_ptr<tcp_connection>> connect(const context_ptr &ctx) const;
  };

}  // namespace quillmere
