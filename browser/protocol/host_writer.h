#pragma once
// The writer of one session channel: every writer of the channel goes
// through send, whose lock keeps each record whole on the wire.

#include "common/tcp_connection.h"

#include <mutex>
#include <string_view>

namespace quillmere {

  class hostWriter {
  public:
    explicit hostWriter(tcp_connection &c): c(c) {}

    // One record of at most 8192 bytes with a 500 ms write deadline.
    error send(std::string_view bytes);

  private:
    std::mutex mutex_;
    tcp_connection &c;
  };

}  // namespace quillmere
