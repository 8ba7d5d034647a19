#pragma once
// The web UI server's types: one HTTPS server, whose route handlers take the
// shared reply and request of one exchange.

#include <httpkit/server.h>

#include <memory>

namespace confighttp {

  using web_server_t = httpkit::Server<httpkit::tls_socket>;
  using web_response = web_server_t::Response;
  using web_request = web_server_t::Request;
  using response_ptr = std::shared_ptr<web_response>;
  using request_ptr = std::shared_ptr<web_request>;
  using web_handler = web_server_t::route_handler;

}  // namespace confighttp
