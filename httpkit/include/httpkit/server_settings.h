#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace httpkit {

  struct server_settings {
    std::uint16_t port = 0;  // 0 lets the system choose
    std::size_t worker_thread_count = 1;  // the thread that calls start counts
    std::int64_t request_timeout_seconds = 5;  // TLS handshake and each request head; 0 = none
    std::int64_t content_timeout_seconds = 300;  // body, handler and reply together; 0 = none
    std::size_t request_buffer_limit = std::numeric_limits<std::size_t>::max();
    std::size_t header_limit = 0;  // bytes of a request head; 0: the body limit, at most 64 KiB
    // Connections open at once, in total and from one remote address (an
    // IPv6 one by its /64, see address_key.h); 0 = no limit. A connection past either is closed as soon as it is accepted,
    // before its handshake or any byte of it is read.
    std::size_t connection_limit = 0;
    std::size_t connection_limit_per_address = 0;
    std::string bind_address;  // empty: IPv6 any, IPv4 any where IPv6 is missing
    bool reuse_address = true;
    bool fast_open = false;
  };

}  // namespace httpkit
