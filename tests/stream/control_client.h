#pragma once
// A client's control stream for the transport tests: a reliable-UDP
// connection made byte by byte with the independent wire client, carrying
// control messages on channel 0.

#include "wire_client.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

namespace test_support {

  class control_client {
  public:
    explicit control_client(std::uint16_t port): client_(port) {}

    // True once the host verified the connection and took the acknowledgement.
    bool connect(std::uint32_t connect_data);

    // One message (type and payload as the client sends them) reliably on
    // channel 0, sent again until the host acknowledges it.
    bool send(const std::vector<std::uint8_t> &message);

    // Reliable messages on channel 0 that arrived within `wait`, acknowledged;
    // `disconnected` tells whether the host ended the connection.
    std::vector<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait);
    bool disconnected = false;

  private:
    void pump(int wait_ms);

    wire::client client_;
    std::uint16_t next_reliable_ = 1;
    std::uint16_t last_delivered_ = 0;
    std::set<std::uint16_t> acknowledged_;
    std::vector<std::vector<std::uint8_t>> inbox_;
  };

}  // namespace test_support
