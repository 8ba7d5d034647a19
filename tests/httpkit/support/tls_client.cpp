#include "tls_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>

namespace test_support {

  tls_exchange tls_request(std::uint16_t port, const std::string &request, const identity_files *client_identity) {
    boost::asio::io_context loop;
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    context.set_verify_mode(boost::asio::ssl::verify_none);
    if (client_identity) {
      context.use_certificate_chain_file(client_identity->certificate);
      context.use_private_key_file(client_identity->key, boost::asio::ssl::context::pem);
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(loop, context);
    stream.lowest_layer().connect({boost::asio::ip::address_v4::loopback(), port});

    tls_exchange exchange;
    std::array<char, 4096> chunk;
    std::function<void()> read_more = [&] {
      stream.async_read_some(boost::asio::buffer(chunk), [&](const boost::system::error_code &error, std::size_t got) {
        exchange.received.append(chunk.data(), got);
        if (error) {
          exchange.end = error;
          return;
        }
        read_more();
      });
    };
    stream.async_handshake(boost::asio::ssl::stream_base::client, [&](const boost::system::error_code &error) {
      if (error) {
        exchange.end = error;
        return;
      }
      exchange.handshake_ok = true;
      boost::asio::async_write(stream, boost::asio::buffer(request), [&](const boost::system::error_code &error, std::size_t) {
        if (error) {
          exchange.end = error;
          return;
        }
        read_more();
      });
    });
    // Bounded: a server that never ends the connection fails the test instead of hanging it.
    loop.run_for(std::chrono::seconds(20));
    if (!loop.stopped()) {
      exchange.end = boost::asio::error::timed_out;
    }
    return exchange;
  }

}  // namespace test_support
