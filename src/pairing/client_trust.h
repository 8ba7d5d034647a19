#pragma once
// Who may use the pairing HTTPS server: clients whose certificate is a paired
// device's, or, while clients without one may connect, clients that present
// a bearer token issued for their device.

#include "pairing/pairing_handshake.h"
#include "pairing/protocol_reply.h"
#include "pairing/session_verdict.h"

#include "foundation/config.h"
#include "httpkit/header_map.h"
#include "httpkit/request_head.h"
#include "httpkit/server_base.h"

#include <openssl/ssl.h>

#include <string>
#include <type_traits>

namespace pairhttp {

  // The TLS verify hook: first trusts the certificates paired since the last
  // handshake, then checks the client's. 1 trusted, 0 not.
  int verify_client_certificate(certificate_queue &pending, SSL *session);

  // "Authorization: Bearer <token>" with a token issued for the query's "uniqueid".
  bool bearer_authorized(const httpkit::header_map &headers, const httpkit::header_map &query);

  // The TLS session of the request's own connection when its client
  // certificate verified at its handshake; null on plain HTTP, when it did
  // not verify, or once the connection is gone. The reply a handler holds
  // keeps the connection, and so the session, while the handler runs.
  template <class Request>
  SSL *verified_session(const Request &request) {
    auto connection = request.connection.lock();
    if constexpr (httpkit::detail::is_tls_stream<std::remove_cvref_t<decltype(*connection->socket)>>) {
      if (connection && connection->socket && session_verified(connection->socket->native_handle())) {
        return connection->socket->native_handle();
      }
    }
    return nullptr;
  }

  // Whether the certificate of the request's own connection verified. A
  // certificate paired since its handshake is trusted from the next one on,
  // which is when the client's next connection learns it.
  template <class Request>
  bool connection_verified(const Request &request) {
    return verified_session(request) != nullptr;
  }

  // PEM of the TLS session's client certificate; empty without one.
  std::string peer_certificate_pem(SSL *session);

  // The client certificate of the request's connection when it verified,
  // else empty (a client admitted by bearer token, or one already gone).
  template <class Request>
  std::string verified_client_certificate(const Request &request) {
    auto *session = verified_session(request);
    return session ? peer_certificate_pem(session) : std::string {};
  }

  // The reply to a client whose certificate did not verify, before any
  // request was read (so "query" is empty).
  template <class Response, class Request>
  void reply_unverified_client(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
    reply_tree tree;
    tree.put("root.<xmlattr>.status_code", 401);
    tree.put("root.<xmlattr>.query", request->path);
    tree.put("root.<xmlattr>.status_message", "The client is not authorized. Certificate verification failed.");
    write_xml_reply_and_close(*response, tree);
  }

  // Wraps a guarded route of the pairing HTTPS server.
  template <class Handler>
  Handler authorize_protocol_request(Handler handler) {
    return [handler](auto response, auto request) {
      // Without pre-authentication only verified clients get past the handshake.
      if (!config::auth.enable_https_pair_pre_auth || request->path == "/pair" || request->path == "/serverinfo" ||
          connection_verified(*request) ||
          bearer_authorized(request->headers, httpkit::parse_query_string(request->query_string))) {
        handler(response, request);
        return;
      }
      reply_tree tree;
      set_status(tree, 401, "Client certificate required");
      write_xml_reply_and_close(*response, tree);
    };
  }

}  // namespace pairhttp
