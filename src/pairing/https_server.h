#pragma once
// The pairing HTTPS server: TLS 1.2 and 1.3 with its own context, asking every
// client for a certificate and handing the verdict to the pairing protocol.

#include "pairing/veltrane_https.h"

#include "httpkit/server_base.h"

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <string>

namespace pairhttp {

  class VeltraneHTTPSServer: public httpkit::ServerBase<VeltraneHTTPS> {
  public:
    // Throws boost::system::system_error naming the step that failed to load a file.
    VeltraneHTTPSServer(const std::string &certificate_chain_file, const std::string &private_key_file);

    // Nonzero when the client's certificate verified; empty: requests are read unverified.
    std::function<int(SSL *)> verify_hook;

    // Answers, without reading a request, a client whose certificate did not verify.
    route_handler unverified_client_route;

    boost::asio::ssl::context tls_context;

  protected:
    void after_bind() override;
    void start_accept() override;
    void on_handshake_complete(const std::shared_ptr<Session> &session) override;
  };

}  // namespace pairhttp
