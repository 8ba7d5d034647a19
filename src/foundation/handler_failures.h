#pragma once
// A route handler that failed is answered "500" by the HTTP framework; the
// host's log says which request it was and why.

#include "foundation/logging.h"

#include <memory>
#include <string>
#include <string_view>

template <class Server>
void log_handler_failures(Server &server, std::string_view server_name) {
  server.handler_failure_callback = [name = std::string(server_name)](auto request, std::string_view reason) {
    BOOST_LOG(error_log) << name << ": [" << request->method << ' ' << logging::clip_peer_text(request->path)
                         << "] failed: " << logging::clip_peer_text(reason);
  };
}
