#pragma once
// The web UI's HTTPS server: the framework's TLS server with two request
// hooks that judge a request with a body from its head, before any of the
// body is read. A caller from a refused address class gets its 403 then;
// larger bodies than a JSON request's are taken only from a logged-in
// caller, and an ISO upload's declared length is streamed to its file in
// pieces instead of being held in memory.

#include "confighttp/iso_upload_sinks.h"
#include "confighttp/web_exchange.h"
#include "confighttp/web_request_rules.h"

#include <memory>
#include <vector>

namespace confighttp {

  class web_ui_https_server: public web_server_t {
  public:
    using web_server_t::web_server_t;

  protected:
    bool on_request_headers(const std::shared_ptr<Session> &session) override;
    bool on_request_content(const std::shared_ptr<Session> &session, std::uint64_t content_length) override;

  private:
    struct streamed_upload {
      std::shared_ptr<Session> session;
      std::unique_ptr<iso_upload_sink> sink;
      std::uint64_t remaining = 0;
      std::vector<char> piece;
    };

    web_request_rule rule_of(Request &request) const;
    // Runs a check of the access gate on the head alone. A refusal is sent
    // at once and the connection closes after it, the body unread.
    template <class Check>
    bool passes_before_body(const std::shared_ptr<Session> &session, Check check);
    void start_upload(const std::shared_ptr<Session> &session, std::uint64_t length, web_body body);
    void continue_upload(const std::shared_ptr<streamed_upload> &upload);
  };

}  // namespace confighttp
