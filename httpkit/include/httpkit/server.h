#pragma once
// The framework's two ready-made servers: plain HTTP over a TCP socket and
// HTTPS over the TLS stream of a TCP socket.

#include "httpkit/server_base.h"
#include "httpkit/tls_context.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace httpkit {

  using tcp_socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;
  using tls_socket = boost::asio::ssl::stream<tcp_socket>;

  template <class S>
  class Server;

  template <>
  class Server<tcp_socket>: public ServerBase<tcp_socket> {
  public:
    Server(): ServerBase<tcp_socket>(80) {}

  protected:
    void start_accept() override {
      accept_into(create_connection(*event_loop));
    }
  };

  // Speaks TLS 1.2 and 1.3 only. With a verify file, clients must present a
  // certificate signed by one of its authorities.
  template <>
  class Server<tls_socket>: public ServerBase<tls_socket> {
  public:
    Server(const std::string &certificate_chain_file, const std::string &private_key_file, const std::string &verify_file = {}):
        ServerBase<tls_socket>(443),
        tls_context(make_server_tls_context(certificate_chain_file, private_key_file)) {
      if (!verify_file.empty()) {
        tls_context.load_verify_file(verify_file);
        tls_context.set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert |
                                    boost::asio::ssl::verify_client_once);
        client_verification = true;
      }
    }

    // A context prepared by the caller, for servers that choose their
    // certificate per handshake or need other TLS settings.
    explicit Server(boost::asio::ssl::context prepared):
        ServerBase<tls_socket>(443),
        tls_context(std::move(prepared)) {}

    bool client_verification = false;
    boost::asio::ssl::context tls_context;

  protected:
    void after_bind() override {
      if (!client_verification) {
        return;
      }
      boost::system::error_code error;
      auto bound = acceptor->local_endpoint(error);
      if (error) {
        throw boost::system::system_error(error, "local_endpoint");
      }
      set_session_id_context(tls_context, session_id_context_text(bound.port(), settings.bind_address));
    }

    void start_accept() override {
      accept_into(create_connection(*event_loop, tls_context));
    }
  };

}  // namespace httpkit
