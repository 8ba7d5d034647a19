#pragma once
// The TLS context of the framework's HTTPS servers: TLS 1.2 and 1.3 only,
// no compression, the library's default ciphers.

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <string>

namespace httpkit {

  // Loads the certificate chain and PEM key; throws boost::system::system_error
  // naming the failed step ("context", "use_certificate_chain_file", "use_private_key_file").
  boost::asio::ssl::context make_server_tls_context(const std::string &certificate_chain_file,
                                                    const std::string &private_key_file);

  // Session id context of a server that verifies clients: the port, ":" and the
  // bind address reversed, cut to the TLS library's limit of 32 bytes.
  std::string session_id_context_text(std::uint16_t port, const std::string &bind_address);
  void set_session_id_context(boost::asio::ssl::context &context, const std::string &text);

}  // namespace httpkit
