#include "confighttp/request_rules.h"
#include "confighttp/access_gate.h"

#include "foundation/json_text.h"
#include "foundation/logging.h"

#include <httpkit/header_map.h>

#include <nlohmann/json.hpp>

namespace confighttp {

  namespace {
    constexpr std::string_view scheme = "https://";

    void reply_foreign_origin(const response_ptr &response, const request_ptr &request) {
      BOOST_LOG(info_log) << "Web UI: [" << peer_address_text(*request) << "] -- request of another origin refused";
      nlohmann::json body {{"error", "Cross-origin request refused"}, {"status", false}, {"status_code", 403}};
      httpkit::header_map headers {{"Content-Type", "application/json"}};
      set_security_headers(headers);
      response->write_reply(403, json_text(body), headers);
    }
  }  // namespace

  bool origin_names_server(std::string_view origin, std::string_view host) {
    if (host.empty() || origin.size() != scheme.size() + host.size()) {
      return false;
    }
    return httpkit::equal_ignore_case(origin.substr(0, scheme.size()), scheme) &&
           httpkit::equal_ignore_case(origin.substr(scheme.size()), host);
  }

  bool check_same_origin(const response_ptr &response, const request_ptr &request) {
    const auto &headers = request->headers;
    if (auto site = headers.find("Sec-Fetch-Site"); site != headers.end() && site->second != "same-origin" && site->second != "none") {
      reply_foreign_origin(response, request);
      return false;
    }
    auto origin = headers.find("Origin");
    if (origin == headers.end()) {
      return true;
    }
    auto host = headers.find("Host");
    if (host != headers.end() && origin_names_server(origin->second, host->second)) {
      return true;
    }
    reply_foreign_origin(response, request);
    return false;
  }

  web_handler same_origin_only(web_handler handler) {
    return [handler = std::move(handler)](response_ptr response, request_ptr request) {
      if (check_same_origin(response, request)) {
        handler(std::move(response), std::move(request));
      }
    };
  }

  web_handler with_body_type(std::string media_type, web_handler handler) {
    return [media_type = std::move(media_type), handler = std::move(handler)](response_ptr response, request_ptr request) {
      if (require_content_type(response, request, media_type)) {
        handler(std::move(response), std::move(request));
      }
    };
  }

  bool changes_state(std::string_view method) {
    return method != "GET" && method != "HEAD";
  }

}  // namespace confighttp
