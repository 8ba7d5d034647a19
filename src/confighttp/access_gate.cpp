#include "confighttp/access_gate.h"
#include "confighttp/base64_text.h"

#include "foundation/config.h"
#include "foundation/crypto_digest.h"
#include "foundation/json_text.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/web_credentials.h"

#include <httpkit/login_throttle.h>
#include <httpkit/request_head.h>

#include <algorithm>
#include <cctype>

namespace confighttp {

  namespace {
    constexpr std::string_view www_authenticate = "Basic realm=\"Veltrane Ruvazazavi Host\", charset=\"UTF-8\"";

    httpkit::login_throttle &web_login_throttle() {
      static httpkit::login_throttle throttle;
      return throttle;
    }

    httpkit::header_map secured(httpkit::header_map headers) {
      set_security_headers(headers);
      return headers;
    }

    std::string error_body(int status, std::string_view message, bool with_status) {
      nlohmann::json body {{"error", message}, {"status_code", status}};
      if (with_status) {
        body["status"] = false;
      }
      return json_text(body);
    }

    std::string_view trimmed(std::string_view text) {
      constexpr std::string_view blanks = " \t\r\n\v\f";
      auto first = text.find_first_not_of(blanks);
      if (first == std::string_view::npos) {
        return {};
      }
      return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    }

    std::string lower_ascii(std::string_view text) {
      std::string lower(text);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      return lower;
    }

    // The credentials of an "Authorization: Basic ..." value; nothing when the
    // value is not of that form or decodes to nothing.
    std::optional<std::string> basic_credentials(std::string_view value) {
      constexpr std::string_view scheme = "basic ";
      if (value.size() < scheme.size() || lower_ascii(value.substr(0, scheme.size())) != scheme) {
        return std::nullopt;
      }
      auto decoded = decode_base64(value.substr(scheme.size()));
      if (!decoded.valid || decoded.bytes.empty()) {
        return std::nullopt;
      }
      return std::move(decoded.bytes);
    }
  }  // namespace

  std::string peer_address_text(const web_request &request) {
    return net::address_to_text(request.peer_endpoint().address());
  }

  bool check_web_origin(const response_ptr &response, const request_ptr &request) {
    auto address = peer_address_text(*request);
    net::net_type type = net::net_type::WAN;
    try {
      type = net::classify_address(address);
    }
    catch (const std::exception &) {
      // An address that does not read back is treated as the farthest class.
    }
    if (type <= web_access_level::effective) {
      return true;
    }
    BOOST_LOG(info_log) << "Web UI: [" << address << "] -- denied";
    response->write_reply(403, {}, {{"Content-Length", "0"}});
    return false;
  }

  bool web_login_matches(std::string_view user_name, std::string_view password) {
    if (web_credentials::username.empty()) {
      return false;
    }
    auto hash = crypto::digest_hex_reversed(crypto::sha256_digest(std::string(password) + web_credentials::salt));
    return httpkit::equal_ignore_case(user_name, web_credentials::username) && hash == web_credentials::password_hash;
  }

  bool web_login_locked_out(const std::string &address) {
    return web_login_throttle().blocked(address);
  }

  void note_web_login_failure(const std::string &address) {
    if (web_login_throttle().record_failure(address)) {
      BOOST_LOG(info_log) << "Web UI: [" << address << "] -- too many failed logins, refused for a minute";
    }
  }

  void note_web_login_success(const std::string &address) {
    web_login_throttle().record_success(address);
  }

  bool check_web_access(const response_ptr &response, const request_ptr &request, bool success_clears_failures) {
    if (!check_web_origin(response, request)) {
      return false;
    }
    if (web_credentials::username.empty()) {
      reply_redirect(response, request, "/welcome");
      return false;
    }
    auto header = request->headers.find("Authorization");
    if (header == request->headers.end()) {
      reply_unauthorized(response, request);
      return false;
    }
    // Only presented credentials count as a guess; a browser's first request
    // carries none.
    auto address = peer_address_text(*request);
    if (web_login_locked_out(address)) {
      reply_unauthorized(response, request);
      return false;
    }
    auto credentials = basic_credentials(header->second);
    auto colon = credentials ? credentials->find(':') : std::string::npos;
    if (colon == std::string::npos || colon + 1 == credentials->size() ||
        !web_login_matches(std::string_view(*credentials).substr(0, colon), std::string_view(*credentials).substr(colon + 1))) {
      note_web_login_failure(address);
      reply_unauthorized(response, request);
      return false;
    }
    if (success_clears_failures) {
      note_web_login_success(address);
    }
    return true;
  }

  void set_security_headers(httpkit::header_map &headers) {
    headers.emplace("X-Frame-Options", "DENY");
    headers.emplace("Content-Security-Policy", "frame-ancestors 'none';");
  }

  void reply_unauthorized(const response_ptr &response, const request_ptr &request) {
    BOOST_LOG(info_log) << "Web UI: [" << peer_address_text(*request) << "] -- not authorized";
    response->write_reply(401, error_body(401, "Unauthorized", true),
                          secured({{"Content-Type", "application/json"}, {"WWW-Authenticate", std::string(www_authenticate)}}));
  }

  void reply_redirect(const response_ptr &response, const request_ptr &request, std::string_view target) {
    BOOST_LOG(info_log) << "Web UI: [" << peer_address_text(*request) << "] -- not authorized";
    response->write_reply(307, {}, secured({{"Location", std::string(target)}}));
  }

  void reply_json(const response_ptr &response, const nlohmann::json &value) {
    response->write_reply(200, json_text(value), secured({{"Content-Type", "application/json"}}));
  }

  void reply_bad_request(const response_ptr &response, const request_ptr &, std::string_view message) {
    response->write_reply(400, error_body(400, message, true), secured({{"Content-Type", "application/json"}}));
  }

  void reply_not_found(const response_ptr &response, const request_ptr &) {
    response->write_reply(404, error_body(404, "Not Found", false), secured({{"Content-Type", "application/json"}}));
  }

  bool require_content_type(const response_ptr &response, const request_ptr &request, std::string_view expected) {
    auto header = request->headers.find("Content-Type");
    if (header == request->headers.end()) {
      reply_bad_request(response, request, "Content type not provided");
      return false;
    }
    std::string_view value = header->second;
    if (lower_ascii(trimmed(value.substr(0, value.find(';')))) != lower_ascii(expected)) {
      reply_bad_request(response, request, "Content type mismatch");
      return false;
    }
    return true;
  }

  bool admit_request(const response_ptr &response, const request_ptr &request) {
    if (!check_web_access(response, request)) {
      return false;
    }
    log_web_request(*request);
    return true;
  }

  bool admit_json_request(const response_ptr &response, const request_ptr &request) {
    return require_content_type(response, request, "application/json") && admit_request(response, request);
  }

  std::string body_text(const nlohmann::json &body, const char *name) {
    return body.value(name, std::string());
  }

  void log_web_request(const web_request &request) {
    if (config::host.min_log_level > 1) {
      return;
    }
    BOOST_LOG(debug_log) << "METHOD :: " << logging::clip_peer_text(request.method);
    BOOST_LOG(debug_log) << "DESTINATION :: " << logging::clip_peer_text(request.path);
    for (const auto &[name, value] : request.headers) {
      bool secret = httpkit::equal_ignore_case(name, "Authorization");
      BOOST_LOG(debug_log) << logging::clip_peer_text(name) << " -- " << (secret ? std::string("CREDENTIALS REDACTED") : logging::clip_peer_text(value));
    }
    BOOST_LOG(debug_log) << " [--] ";
    for (const auto &[name, value] : httpkit::parse_query_string(request.query_string)) {
      BOOST_LOG(debug_log) << logging::clip_peer_text(name) << " -- " << logging::clip_peer_text(value);
    }
    BOOST_LOG(debug_log) << " [--] ";
  }

}  // namespace confighttp
