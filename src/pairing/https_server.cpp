#include "pairing/https_server.h"

#include "pairing/verified_peers.h"

#include "foundation/config.h"
#include "httpkit/tls_context.h"

namespace pairhttp {

  namespace {
    // The handshake only collects the certificate; verify_hook judges it afterwards.
    int accept_any_certificate(int, X509_STORE_CTX *) {
      return 1;
    }
  }  // namespace

  VeltraneHTTPSServer::VeltraneHTTPSServer(const std::string &certificate_chain_file, const std::string &private_key_file):
      httpkit::ServerBase<VeltraneHTTPS>(443),
      tls_context(httpkit::make_server_tls_context(certificate_chain_file, private_key_file)) {}

  void VeltraneHTTPSServer::after_bind() {
    SSL_CTX_set_verify(tls_context.native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, accept_any_certificate);
    boost::system::error_code error;
    auto bound = acceptor->local_endpoint(error);
    if (error) {
      throw boost::system::system_error(error, "local_endpoint");
    }
    // Sessions resumed under client verification need an id context.
    httpkit::set_session_id_context(tls_context, httpkit::session_id_context_text(bound.port(), settings.bind_address));
  }

  void VeltraneHTTPSServer::start_accept() {
    accept_into(create_connection(*event_loop, tls_context));
  }

  void VeltraneHTTPSServer::on_handshake_complete(const std::shared_ptr<Session> &session) {
    if (!verify_hook) {
      read_request(session);
      return;
    }
    auto &stream = *session->connection->socket;
    auto *tls_session = stream.native_handle();
    bool verified = verify_hook(tls_session) != 0;
    SSL_set_ex_data(tls_session, obtain_verified_flag_slot(), verified ? reinterpret_cast<void *>(1) : nullptr);
    try {
      // A peer already gone leaves no entry; the verdict still decides below.
      auto key = peer_key(stream.lowest_layer().remote_endpoint());
      record_verified_peer(key, verified);
      stream.remember_verified_peer(key);
    }
    catch (...) {
    }

    if (verified || config::auth.enable_https_pair_pre_auth) {
      read_request(session);
    }
    else if (unverified_client_route) {
      write(session, unverified_client_route);
    }
  }

}  // namespace pairhttp
