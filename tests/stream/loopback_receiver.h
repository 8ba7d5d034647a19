#pragma once
// A client's UDP socket on loopback for the send tests: the sender's socket
// and the receiving end, with reads bounded by a deadline.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace test_support {

  using udp = boost::asio::ip::udp;

  class loopback_pair {
  public:
    loopback_pair(): sender(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
                     receiver(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
      receiver.set_option(boost::asio::socket_base::receive_buffer_size(8 << 20));
    }

    int sender_fd() { return sender.native_handle(); }
    udp::endpoint receiver_endpoint() const { return receiver.local_endpoint(); }

    // Datagrams until `count` arrived or nothing came for `quiet`.
    std::vector<std::vector<std::uint8_t>> receive(std::size_t count,
                                                   std::chrono::milliseconds quiet = std::chrono::milliseconds(2000)) {
      std::vector<std::vector<std::uint8_t>> out;
      std::vector<std::uint8_t> buffer(65536);
      while (out.size() < count) {
        pollfd p {receiver.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
          break;
        }
        udp::endpoint from;
        const auto n = receiver.receive_from(boost::asio::buffer(buffer), from);
        out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      }
      return out;
    }

    boost::asio::io_context io;
    udp::socket sender;
    udp::socket receiver;
  };

}  // namespace test_support
