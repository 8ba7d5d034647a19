/*
 * Builds a server's TLS context from its certificate and key files, and makes and installs the
 * session id context, which OpenSSL compares before it resumes a session.
 */
#include "httpkit/tls_context.h"

#include <openssl/ssl.h>

#include <algorithm>

namespace httpkit {

  boost::asio::ssl::context make_server_tls_context(const std::string &certificate_chain_file,
                                                    const std::string &private_key_file) {
    // The generic server method starts at TLS 1.0; the options lift it to 1.2.
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    context.set_options(boost::asio::ssl::context::no_compression);
    context.set_options(boost::asio::ssl::context::no_tlsv1);
    context.set_options(boost::asio::ssl::context::no_tlsv1_1);
    // These overloads throw when a file cannot be loaded. The chain goes first, so OpenSSL can
    // check the key against its certificate.
    context.use_certificate_chain_file(certificate_chain_file);
    context.use_private_key_file(private_key_file, boost::asio::ssl::context::pem);
    return context;
  }

  std::string session_id_context_text(std::uint16_t port, const std::string &bind_address) {
    auto text = std::to_string(port) + ":" + std::string(bind_address.rbegin(), bind_address.rend());
    text.resize(std::min<std::size_t>(text.size(), SSL_MAX_SID_CTX_LENGTH));
    return text;
  }

  void set_session_id_context(boost::asio::ssl::context &context, const std::string &text) {
    ::SSL_CTX_set_session_id_context(context.native_handle(), reinterpret_cast<const unsigned char *>(text.data()),
                                     static_cast<unsigned int>(std::min<std::size_t>(text.size(), SSL_MAX_SID_CTX_LENGTH)));
  }

}  // namespace httpkit
