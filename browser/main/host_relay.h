#pragma once
// What the relays of "/api", "/clipboard" and "/files" share: the admission
// of the browser's request by method and origin, and one record to the host
// over a bridge connection of its own with the host's one record back.

#include "main/exchange.h"
#include "main/gateway.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

  // A POST from the gateway's own origin; anything else is answered 403 here.
  bool admit_same_origin_post(const gateway &g, browser_exchange &exchange);

  struct host_call {
    context_ptr ctx;  // ends the dial, and with close_when_done the whole call
    // For the record and the reply; without one the connection's own applies.
    std::optional<tcp_connection::clock::duration> deadline;
    // The context ending closes the bridge at once instead of at the next deadline.
    bool close_when_done = false;
    std::size_t record_limit = 0;
    std::size_t reply_limit = 0;
    // What the browser is told: 503 with unavailable when no connection
    // opens, 502 with not_sent or not_answered when the record cannot be
    // written or no reply record comes back.
    std::string_view unavailable;
    std::string_view not_sent;
    std::string_view not_answered;
  };

  // The host's reply record; empty once the browser has been given the failure.
  std::optional<std::string> call_host(const gateway &g, browser_exchange &exchange, const host_call &call, std::string_view record);

}  // namespace quillmere
