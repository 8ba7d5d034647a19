#pragma once
// What every web UI handler uses to admit a caller and to answer it: the
// origin check by address class, the HTTP Basic gate (with the first-run
// redirect to the welcome page and a per-address limit on failed logins),
// the fixed error replies, the JSON reply, the content-type check of request
// bodies and the debug log of a request. All run on the server thread.

#include "confighttp/web_exchange.h"

#include <httpkit/header_map.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace confighttp {

  // The peer address as text; an IPv4-mapped address in IPv4 form.
  std::string peer_address_text(const web_request &request);

  // False after an info line and a bare 403 when the caller's address class
  // lies above the effective web access level.
  bool check_web_origin(const response_ptr &response, const request_ptr &request);

  // The origin check, then the web login; on refusal the reply is written.
  // A login that passes clears the address's failed logins unless the
  // handler decides that later (`success_clears_failures` false).
  bool check_web_access(const response_ptr &response, const request_ptr &request, bool success_clears_failures = true);

  // The web login's check of a user name (ASCII case folded) and a password
  // (salted digest, exact). No counting here.
  bool web_login_matches(std::string_view user_name, std::string_view password);

  // Failed-login accounting per peer address, shared by the Basic gate and
  // the current-password check of the credentials change. A failure that
  // starts a lockout writes one info line.
  bool web_login_locked_out(const std::string &address);
  void note_web_login_failure(const std::string &address);
  void note_web_login_success(const std::string &address);

  void set_security_headers(httpkit::header_map &headers);

  void reply_unauthorized(const response_ptr &response, const request_ptr &request);
  void reply_redirect(const response_ptr &response, const request_ptr &request, std::string_view target);
  void reply_json(const response_ptr &response, const nlohmann::json &value);
  void reply_bad_request(const response_ptr &response, const request_ptr &request, std::string_view message);
  void reply_not_found(const response_ptr &response, const request_ptr &request);

  // False after a 400 reply when the Content-Type is missing or, without its
  // parameters and ignoring case, differs from `expected`.
  bool require_content_type(const response_ptr &response, const request_ptr &request, std::string_view expected);

  // The start of most handlers: check_web_access, then the request log.
  bool admit_request(const response_ptr &response, const request_ptr &request);
  // The same for a handler that takes a JSON request: its content type first.
  bool admit_json_request(const response_ptr &response, const request_ptr &request);

  // A text member of a JSON request body; the empty text when it is missing,
  // the JSON reader's type error when it is no text.
  std::string body_text(const nlohmann::json &body, const char *name);

  // Method, path, headers (credentials redacted) and query, at debug level.
  void log_web_request(const web_request &request);

}  // namespace confighttp
