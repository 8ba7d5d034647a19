#pragma once
// HTTPS for browsers on the framework's TLS server: every request becomes a
// browser_exchange whose body is read only when a route asks for it.

#include "main/exchange.h"
#include "tls_identity/file_identity.h"

#include <httpkit/server.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace quillmere {

  // TLS 1.3 at least; each handshake takes the identity current at that moment.
  boost::asio::ssl::context make_browser_tls_context(const std::shared_ptr<fileIdentity> &identity);

  class https_server: public httpkit::Server<httpkit::tls_socket> {
  public:
    using handler = std::function<void(const exchange_ptr &)>;

    // Every request's context ends with server_context. Its connections
    // take at most half of `descriptors`, the limit on open files.
    https_server(boost::asio::ssl::context tls, handler route, context_ptr server_context, std::size_t descriptors);

  protected:
    bool on_request_content(const std::shared_ptr<Session> &session, std::uint64_t content_length) override;
    void on_payload_too_large(const std::shared_ptr<Session> &session) override;

  private:
    void start_exchange(const std::shared_ptr<Session> &session, std::shared_ptr<Response> response, std::uint64_t pending, bool over_limit);

    handler route_;
    context_ptr server_context_;
  };

}  // namespace quillmere
