#pragma once
// An in-process TLS client that sends one request and reads until the
// server ends the connection, reporting how it ended (a clean TLS close
// shows as end of stream, a bare TCP close as a truncated stream).

#include "tls_files.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace test_support {

  struct tls_exchange {
    bool handshake_ok = false;
    std::string received;
    boost::system::error_code end;
  };

  tls_exchange tls_request(std::uint16_t port, const std::string &request, const identity_files *client_identity = nullptr);

}  // namespace test_support
