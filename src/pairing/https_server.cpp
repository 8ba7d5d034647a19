/*
 * Runs the HTTPS side of pairing on top of a generic server, deciding at three points what happens
 * to a connection. After the handshake the certificate's verdict is stored on the TLS session,
 * where later steps look it up. Once the request head is in, resumable transfers and clipboard
 * envelopes are judged before their bodies are read. Once the body length is known, one-shot
 * uploads and clipboard bodies leave the ordinary path, while other requests stay on it. Chunks
 * and one-shot uploads wait for a slot first, and their state travels in a shared object captured
 * by the callbacks.
 */
#include "pairing/https_server.h"

#include "pairing/bearer_tokens.h"
#include "pairing/client_trust.h"
#include "pairing/clipboard_route.h"
#include "pairing/protocol_reply.h"
#include "pairing/session_verdict.h"
#include "pairing/transfer_request_head.h"

#include "foundation/config.h"
#include "foundation/crypto_handles.h"
#include "foundation/hex_text.h"
#include "foundation/json_text.h"
#include "httpkit/request_head.h"
#include "httpkit/tls_context.h"
#include "transfer/clipboard_envelope.h"
#include "transfer/clipboard_service.h"

#include <boost/asio/read.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace pairhttp {

  namespace {
    // The handshake only collects the certificate; verify_hook judges it afterwards.
    int accept_any_certificate(int, X509_STORE_CTX *) {
      // Returning 1 lets the handshake finish even for a self-signed certificate; a refusal here
      // would end it before any HTTP reply could be sent.
      return 1;
    }

    // The owner of a native client's resumable transfers: the SHA-256 of its
    // certificate's DER form; empty without a certificate.
    std::string certificate_owner(SSL *session) {
      crypto::x509_t certificate(SSL_get1_peer_certificate(session));
      if (!certificate) {
        return {};
      }
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      // A SHA-256 digest is 32 bytes, so an owner is 64 hex digits; a failed digest yields the
      // same empty text as no certificate.
      if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1 || length != 32) {
        return {};
      }
      return util::bytes_to_lower_hex(digest, length);
    }

    // Whose slot a one-shot upload takes: its paired certificate, or the
    // device a bearer token was checked for.
    std::string upload_client(const std::shared_ptr<VeltraneHTTPSServer::Session> &session, const httpkit::header_map &query) {
      if (auto &socket = session->connection->socket) {
        auto *tls_session = socket->native_handle();
        if (session_verified(tls_session)) {
          // An empty owner falls through to the device name rather than putting several clients
          // under one empty key.
          if (auto owner = certificate_owner(tls_session); !owner.empty()) {
            return owner;
          }
        }
      }
      auto device = query.find("uniqueid");
      // The query uniqueid=AB12 gives "device:AB12", which cannot equal a certificate owner, since
      // that holds hex digits only. Without the argument the key is just "device:".
      return "device:" + (device == query.end() ? std::string() : device->second);
    }
  }  // namespace

  VeltraneHTTPSServer::VeltraneHTTPSServer(const std::string &certificate_chain_file, const std::string &private_key_file):
      httpkit::ServerBase<VeltraneHTTPS>(443),
      tls_context(httpkit::make_server_tls_context(certificate_chain_file, private_key_file)) {}

  VeltraneHTTPSServer::~VeltraneHTTPSServer() {
    // Announced first, so that the transfers already know they are stopping while the server shuts
    // down.
    transfers.begin_stop();
    shut_down();
    // Jobs still queued run now and find the gate stopping.
    transfers.join_workers();
  }

  void VeltraneHTTPSServer::after_bind() {
    // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a client that sends no certificate also completes
    // the handshake, which is what leaves room for pairing and bearer tokens.
    // SSL_VERIFY_CLIENT_ONCE asks just at the first handshake of a connection.
    SSL_CTX_set_verify(tls_context.native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, accept_any_certificate);
    boost::system::error_code error;
    auto bound = acceptor->local_endpoint(error);
    if (error) {
      throw boost::system::system_error(error, "local_endpoint");
    }
    // Sessions resumed under client verification need an id context.
    httpkit::set_session_id_context(tls_context, httpkit::session_id_context_text(bound.port(), settings.bind_address));
    file_transfer::start_transfer_service(transfers, *event_loop);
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
    // Stored before any request is read, because the header and content hooks ask session_verified
    // for the verdict. A null slot stands for not verified.
    SSL_set_ex_data(tls_session, obtain_verified_flag_slot(), verified ? reinterpret_cast<void *>(1) : nullptr);

    // With pre-authentication an unverified client gets its request read, and
    // authorize_protocol_request judges the guarded routes one by one. Otherwise it gets the
    // refusal route without being read, or no reply if none is set.
    if (verified || config::auth.enable_https_pair_pre_auth) {
      read_request(session);
    }
    else if (unverified_client_route) {
      write(session, unverified_client_route);
    }
  }

  // True lets the server go on to the body; false means the request was answered or taken over
  // here.
  bool VeltraneHTTPSServer::on_request_headers(const std::shared_ptr<Session> &session) {
    const auto &request = *session->request;
    if (request.path == "/api/clipboard/v1") {
      return admit_clipboard_request(session);
    }
    if (!request.path.starts_with("/api/transfer/")) {
      return true;
    }
    transfer_request_head head {request.method, request.path, httpkit::parse_query_string(request.query_string), request.headers};
    transfer_environment environment;
    if (auto &socket = session->connection->socket) {
      auto *tls_session = socket->native_handle();
      environment.paired_connection = session_verified(tls_session);
      // Filled in for an unverified certificate too; paired_connection is what carries the
      // verdict.
      environment.certificate_sha256 = certificate_owner(tls_session);
    }
    environment.starting_or_stopping = file_transfer::host_starting_or_stopping();
    environment.pre_auth = config::auth.enable_https_pair_pre_auth;
    // Passed as a function, so the users database is opened only if the classification calls it.
    environment.bearer_token_valid = bearer_token_valid;
    environment.settings = file_transfer::current_job_settings();
    environment.max_mb = config::transfer.file_transfer_max_mb;

    auto decision = classify_transfer_request(head, environment);
    switch (decision.route) {
      case transfer_route::not_transfer:
      case transfer_route::streamed_upload:
        // The content hook takes the upload over once the length is read.
        return true;
      case transfer_route::refused:
        transfer_response(session, decision.status, decision.message);
        return false;
      case transfer_route::capabilities:
        transfer_response(session, 200, file_transfer::native_capabilities(environment.settings, environment.max_mb));
        return false;
      case transfer_route::resumable:
        accept_resumable_request(session, decision);
        return false;
    }
    return true;
  }

  bool VeltraneHTTPSServer::admit_clipboard_request(const std::shared_ptr<Session> &session) {
    const auto &request = *session->request;
    // Judged before the framework buffers the body; no identity is asked
    // here, the envelope itself is authenticated by its session's keys.
    if (auto refusal = clipboard_framing_refusal({request.method, request.path, {}, request.headers})) {
      write(session, reply_empty_status<Response, Request>(*refusal));
      return false;
    }
    // An envelope may be larger than what this server buffers for other routes.
    session->allow_body_up_to(clipboard::max_envelope_size);
    return true;
  }

  void VeltraneHTTPSServer::accept_resumable_request(const std::shared_ptr<Session> &session, const transfer_decision &decision) {
    auto state = std::make_shared<upload_state>();
    state->session = session;
    state->slots = transfers.slots;
    state->client = decision.owner;
    state->declared = decision.declared_length;
    // Tells this state from that of a one-shot upload, for which on_request_content leaves the
    // flag alone.
    state->buffered = true;
    state->download_side = decision.download_side;
    state->owner = decision.owner;
    state->operation = decision.operation;
    state->identifier = decision.identifier;
    state->offset = decision.offset;
    state->body = decision.count;
    state->refusal_after_slot = decision.refusal_after_slot;
    state->settings = file_transfer::current_job_settings();
    if (decision.operation == "download") {
      session->connection->arm_connection_timer(120);
    }
    if (decision.operation != "chunk") {
      // At most 4 KiB: read before a slot is asked for (read_transfer_body).
      state->body.reserve(static_cast<std::size_t>(decision.declared_length));
      read_transfer_body(state);
      return;
    }
    // A chunk's megabyte comes over the network under a slot of the uploads.
    await_slot(state, transfers.slots->uploads, [this, state] {
      // Reserved only here, so a chunk still waiting for its slot holds no memory for its body.
      state->body.reserve(static_cast<std::size_t>(state->declared));
      read_transfer_body(state);
    });
  }

  void VeltraneHTTPSServer::screen_clipboard_request(const std::shared_ptr<Session> &session, std::uint64_t length) {
    // In the order the route and the service would answer after the body.
    // No session exists before the host is ready, so the start-up guard
    // needs no body either: a stranger's envelope gets the service's 403.
    if (!clipboard_content_type_accepted(session->request->headers)) {
      write(session, reply_empty_status<Response, Request>(415));
      return;
    }
    if (!clipboard::current_service()) {
      write(session, reply_empty_status<Response, Request>(503));
      return;
    }
    auto &buffer = *session->request->header_buffer;
    auto &socket = session->connection->socket;
    // Bytes that arrived along with the request head may already hold the whole envelope head;
    // without a socket there is nothing left to read.
    if (buffer.size() >= clipboard::service::head_size || !socket) {
      judge_clipboard_head(session, length);
      return;
    }
    // With 10 bytes buffered this waits for at least head_size - 10 more. It may read past the
    // envelope head; the surplus stays in the same buffer as part of the body.
    boost::asio::async_read(*socket, buffer, boost::asio::transfer_at_least(clipboard::service::head_size - buffer.size()),
                            httpkit::within_scope(session->connection->handler_scope,
                                                  [this, session, length](const boost::system::error_code &error, std::size_t) {
                                                    if (!error) {
                                                      judge_clipboard_head(session, length);
                                                    }
                                                  }));
  }

  void VeltraneHTTPSServer::judge_clipboard_head(const std::shared_ptr<Session> &session, std::uint64_t length) {
    auto &buffer = *session->request->header_buffer;
    // Copied without consuming, since read_content still needs these bytes as the start of the
    // body. The minimum keeps the copy within what has arrived, which may be less than a head when
    // there was no socket.
    std::string head(std::min(buffer.size(), clipboard::service::head_size), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(head), buffer.data());
    // Asked for again, because the service may have gone while the head was being read.
    auto service = clipboard::current_service();
    // Zero lets the envelope through; any other value is the HTTP status of the refusal.
    if (int refusal = service ? service->head_refusal(head) : 503) {
      write(session, reply_empty_status<Response, Request>(refusal));
      return;
    }
    read_content(session, length);
  }

  // True says the body is taken care of here; false leaves it to the ordinary path.
  bool VeltraneHTTPSServer::on_request_content(const std::shared_ptr<Session> &session, std::uint64_t content_length) {
    const auto &request = *session->request;
    if (request.path == "/api/clipboard/v1") {
      // The header hook let only a well-framed clipboard request come here.
      screen_clipboard_request(session, content_length);
      return true;
    }
    if (request.path != "/api/transfer/upload") {
      return false;
    }
    auto state = std::make_shared<upload_state>();
    state->session = session;
    state->slots = transfers.slots;
    state->declared = content_length;
    state->settings = file_transfer::current_job_settings();
    auto query = httpkit::parse_query_string(request.query_string);
    auto name = query.find("name");
    auto checksum = request.headers.find("X-File-SHA256");
    auto file_name = name == query.end() ? std::string() : name->second;
    auto expected = checksum == request.headers.end() ? std::string() : checksum->second;
    state->client = upload_client(session, query);
    // Two steps: the slot is awaited first, and only then is open_streamed_upload posted as a job,
    // so an upload still waiting occupies no worker. Both callbacks hold the state, which keeps it
    // alive until the job has run.
    await_slot(state, transfers.slots->uploads, [this, state, file_name, expected] {
      transfers.post_job([this, state, file_name, expected] { open_streamed_upload(state, file_name, expected); });
    });
    return true;
  }

  void VeltraneHTTPSServer::transfer_response(const std::shared_ptr<Session> &session, int status, const nlohmann::json &body) {
    // Error texts may quote client bytes (a JSON reader's message does): they
    // must never make the reply itself fail.
    auto text = json_text(body);
    write(session, [status, text = std::move(text)](std::shared_ptr<Response> response, std::shared_ptr<Request>) {
      // A closing reply carries no length unless it names one, hence the Content-Length below.
      response->close_connection_after_response = true;
      response->write_reply(status, text,
                            {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(text.size())}, {"Cache-Control", "no-store"}});
    });
  }

  void VeltraneHTTPSServer::transfer_response(const std::shared_ptr<Session> &session, int status, const std::string &message) {
    transfer_response(session, status, nlohmann::json {{"status", false}, {"error", message}});
  }

  // Answers an upload request that reaches the routes. The content hook takes over each upload it
  // is called for, so this one came without passing that hook.
  void reject_upload_route(std::shared_ptr<VeltraneHTTPSServer::Response> response, std::shared_ptr<VeltraneHTTPSServer::Request>) {
    response->close_connection_after_response = true;
    static const std::string body = R"({"status":false,"error":"Invalid upload framing"})";
    response->write_reply(400, body, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
  }

}  // namespace pairhttp
