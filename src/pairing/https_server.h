#pragma once
// The pairing HTTPS server: TLS 1.2 and 1.3 with its own context, asking every
// client for a certificate and handing the verdict to the pairing protocol.
// Its header hook checks the clipboard endpoint's framing, and its content
// hook the caller's envelope session, before the body is read. It also serves file transfers to native clients: its two request hooks take
// the transfer paths over before the framework reads a body, and it owns the
// transfer service (workers, slots, stores, maintenance timer) that browser
// file requests reach through the process-wide handler slot.

#include "pairing/transfer_request_head.h"
#include "pairing/veltrane_https.h"

#include "httpkit/server_base.h"
#include "transfer/streamed_upload.h"
#include "transfer/transfer_protocol.h"
#include "transfer/transfer_service.h"

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <string>
#include <vector>

namespace pairhttp {

  class VeltraneHTTPSServer: public httpkit::ServerBase<VeltraneHTTPS> {
  public:
    // Throws boost::system::system_error naming the step that failed to load a file.
    VeltraneHTTPSServer(const std::string &certificate_chain_file, const std::string &private_key_file);
    // Empties the handler slot, stops the gate and the timer, stops the
    // server, then joins the transfer workers before the stores go.
    ~VeltraneHTTPSServer() override;

    // Nonzero when the client's certificate verified; empty: requests are read unverified.
    std::function<int(SSL *)> verify_hook;

    // Answers, without reading a request, a client whose certificate did not verify.
    route_handler unverified_client_route;

    boost::asio::ssl::context tls_context;

    file_transfer::transfer_host transfers;

    // One accepted streamed upload or resumable request; holds its slot.
    struct upload_state {
      std::shared_ptr<Session> session;  // the connection, kept alive
      std::shared_ptr<file_transfer::upload_slots> slots;
      std::unique_ptr<file_transfer::streamed_upload> file;
      std::vector<char> buffer;
      std::uint64_t declared = 0;
      std::uint64_t received = 0;
      bool buffered = false;
      bool download_side = false;
      std::string owner;
      std::string operation;
      std::string identifier;
      std::string body;
      std::uint64_t offset = 0;
      file_transfer::job_settings settings;

      ~upload_state();
    };

    // Status, Content-Type "application/json", Content-Length and
    // "Cache-Control: no-store"; the connection closes after it.
    void transfer_response(const std::shared_ptr<Session> &session, int status, const nlohmann::json &body);
    void transfer_response(const std::shared_ptr<Session> &session, int status, const std::string &message);

  protected:
    void after_bind() override;
    void start_accept() override;
    void on_handshake_complete(const std::shared_ptr<Session> &session) override;
    bool on_request_headers(const std::shared_ptr<Session> &session) override;
    bool on_request_content(const std::shared_ptr<Session> &session, std::uint64_t content_length) override;

  private:
    // The transfer request pipeline: connection work on the event loop,
    // disk work on the transfer workers, each step handing over by posting.
    void read_transfer_body(const std::shared_ptr<upload_state> &state);
    void on_transfer_body_read(const std::shared_ptr<upload_state> &state, const boost::system::error_code &error, std::size_t count);
    void handle_body_piece(const std::shared_ptr<upload_state> &state, std::size_t count);
    void open_streamed_upload(const std::shared_ptr<upload_state> &state, const std::string &name, const std::string &expected_sha256);
    void write_upload_piece(const std::shared_ptr<upload_state> &state, std::size_t count);
    void finish_transfer_request(const std::shared_ptr<upload_state> &state);
    void discard_upload(const std::shared_ptr<upload_state> &state);
    void post_transfer_reply(const std::shared_ptr<upload_state> &state, int status, nlohmann::json body);
    // Runs `step` on the event loop unless the server stops or the connection went meanwhile.
    void continue_on_event_loop(const std::shared_ptr<upload_state> &state, std::function<void()> step);
    void accept_resumable_request(const std::shared_ptr<Session> &session, const transfer_decision &decision);
    // False once the clipboard endpoint's framing was refused.
    bool admit_clipboard_request(const std::shared_ptr<Session> &session);
    // A clipboard body is read only for an envelope that names a session the
    // clipboard service would serve: what the head and the envelope's first
    // bytes decide is answered before the rest is read, and the connection
    // closes after such a refusal. A stranger so costs no envelope buffer.
    void screen_clipboard_request(const std::shared_ptr<Session> &session, std::uint64_t length);
    void judge_clipboard_head(const std::shared_ptr<Session> &session, std::uint64_t length);
  };

  // The route left for an upload the hooks did not take over: 400 "Invalid upload framing".
  void reject_upload_route(std::shared_ptr<VeltraneHTTPSServer::Response> response, std::shared_ptr<VeltraneHTTPSServer::Request> request);

}  // namespace pairhttp
