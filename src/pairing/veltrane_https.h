#pragma once
// The TLS stream of the pairing HTTPS server: the TLS stream of a TCP socket,
// made polymorphic, that says goodbye with a close_notify when it goes away.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>

namespace pairhttp {

  class VeltraneHTTPS: public boost::asio::ssl::stream<boost::asio::ip::tcp::socket> {
  public:
    using boost::asio::ssl::stream<boost::asio::ip::tcp::socket>::stream;

    // Sends close_notify without waiting for the peer's (the socket is switched
    // to non-blocking first), then frees the TLS state and closes the socket.
    // Also drops this connection's entry from verified_peers. Never throws.
    virtual ~VeltraneHTTPS();

    // The verified_peers key written for this connection's handshake.
    void remember_verified_peer(std::string key) { verified_peer_key_ = std::move(key); }

  private:
    std::string verified_peer_key_;
  };

}  // namespace pairhttp
