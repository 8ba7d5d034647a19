#pragma once
// The TLS stream of the pairing HTTPS server: the TLS stream of a TCP socket,
// made polymorphic, that says goodbye with a close_notify when it goes away.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace pairhttp {

  class VeltraneHTTPS: public boost::asio::ssl::stream<boost::asio::ip::tcp::socket> {
  public:
    using boost::asio::ssl::stream<boost::asio::ip::tcp::socket>::stream;

    // Sends close_notify without waiting for the peer's (the socket is switched
    // to non-blocking first), then frees the TLS state and closes the socket.
    // Never throws.
    virtual ~VeltraneHTTPS();
  };

}  // namespace pairhttp
