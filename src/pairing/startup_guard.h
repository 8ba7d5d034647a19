#pragma once
// Until the host reports itself ready, and again once shutdown begins, every
// route of the pairing servers answers 503 "Initializing". No route of these
// servers is served early.

#include "pairing/host_services.h"

namespace pairhttp {

  template <class Handler>
  Handler route_startup_guard(Handler handler) {
    return [handler](auto response, auto request) {
      if (!host_services::shutdown_requested() && host_services::is_application_ready()) {
        handler(response, request);
        return;
      }
      // Closing first means no length: the body ends with the connection.
      response->close_connection_after_response = true;
      response->write_reply(503, "Initializing\n", {{"Retry-After", "1"}, {"Content-Type", "text/plain"}});
    };
  }

  template <class Server>
  void guard_routes(Server &server) {
    for (auto &[pattern, methods] : server.routes) {
      for (auto &[method, handler] : methods) {
        handler = route_startup_guard(handler);
      }
    }
    for (auto &[method, handler] : server.default_routes) {
      handler = route_startup_guard(handler);
    }
  }

}  // namespace pairhttp
