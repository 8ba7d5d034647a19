#pragma once
// Until the host reports itself ready, the HTTP servers answer every route
// but a short allow-list of the web UI with 503 "Initializing"; once shutdown
// is requested they answer every route so.

#include "foundation/host_supervision.h"

#include <httpkit/header_map.h>

#include <memory>
#include <string_view>
#include <utility>

namespace host_supervision {

  // The web UI's allow-list: the pattern texts exactly as registered.
  bool route_allowed_while_initializing(std::string_view pattern, std::string_view method);

  // Whether a guarded route may run now.
  bool route_may_run(bool allowed, bool needs_core_ready);

  inline const httpkit::header_map &initializing_headers() {
    static const httpkit::header_map headers {{"Retry-After", "1"}, {"Content-Type", "text/plain"}};
    return headers;
  }

  // The guard's refusal; also for a server that refuses a request so before
  // reading its body.
  template <class Response>
  void reply_initializing(Response &response) {
    response.close_connection_after_response = true;
    response.write_reply(503, "Initializing\n", initializing_headers());
  }

  template <class Response, class Request>
  void route_startup_guard(const std::shared_ptr<Response> &response, const std::shared_ptr<Request> &request,
                           const auto &wrapped, bool allowed, bool needs_core_ready) {
    if (route_may_run(allowed, needs_core_ready)) {
      wrapped(response, request);
      return;
    }
    reply_initializing(*response);
  }

  // Wraps every route handler of the server, its default routes included.
  // Call once, after all routes are registered and before the server starts.
  template <class Server>
  void guard_routes(Server &server, bool use_allow_list) {
    using handler_t = typename Server::route_handler;
    auto wrap = [](handler_t &handler, bool allowed, bool needs_core_ready) {
      handler = [inner = std::move(handler), allowed, needs_core_ready](auto response, auto request) {
        route_startup_guard(response, request, inner, allowed, needs_core_ready);
      };
    };
    for (auto &[pattern, methods] : server.routes) {
      for (auto &[method, handler] : methods) {
        bool allowed = use_allow_list && route_allowed_while_initializing(pattern.source(), method);
        bool needs_core_ready = pattern.source() == "^/api/password$" && method == "POST";
        wrap(handler, allowed, needs_core_ready);
      }
    }
    for (auto &[method, handler] : server.default_routes) {
      wrap(handler, false, false);
    }
  }

}  // namespace host_supervision
