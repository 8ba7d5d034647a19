#pragma once
// Where the companion meets its client: the host's own connection server
// (started by the companion) or a public one.

#include <cstdint>
#include <string>
#include <string_view>

namespace sonobus {

  struct ServerEndpoint {
    std::string host;
    std::int32_t port = 0;
  };

  // "host:port", "[v6 address]:port" or a bare host; the port falls back to
  // 10998 and an empty text to the default public server.
  ServerEndpoint parse_server_endpoint(std::string_view text);

  struct connection_server {
    std::string host;
    std::int32_t port = 0;
    std::string connection_text;  // what the companion is given
    bool start_local = false;
  };

  // From sonobus_connection_mode: "local", "public", or automatic, which
  // takes the local server once its port mapping succeeded (waiting up to
  // 3 s for a pending mapping) and the public one otherwise.
  connection_server choose_connection_server();

}  // namespace sonobus
