#pragma once
// One media record from the host as the session queues it, with the moment
// the gateway read it off the session channel.

#include "protocol/wire_bytes.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmere {

  struct queuedMedia {
    std::string data;  // the whole record, its 24-byte header included
    std::chrono::steady_clock::time_point at;

    // Callers queue only records whose header was checked.
    bool key() const { return (wire::byte_at(data, 4) & 1) != 0; }
    std::uint32_t id() const { return wire::get32(data, 8); }
  };

}  // namespace quillmere
