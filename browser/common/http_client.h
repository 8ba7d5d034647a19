#pragma once
// Outgoing HTTPS requests over libcurl: a total time-out per request, no
// proxy, no redirects followed, cancelled when the context ends (also while
// the body is still being read).

#include "common/context.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quillmere {

  struct http_reply {
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string &name) const;
  };

  struct http_client_settings {
    std::chrono::milliseconds timeout {30000};
    std::string user_agent;
    std::string trusted_pem;  // trust anchors; empty: the system's roots
    bool tls12_minimum = true;
    std::size_t body_limit = 0;  // 0: none; more fails the request
  };

  class http_client {
  public:
    http_client(context_ptr ctx, http_client_settings settings);

    outcome<http_reply> request(const std::string &method, const std::string &url, const std::vector<std::string> &headers = {},
                                const std::string &body = {}) const;

  private:
    context_ptr ctx_;
    http_client_settings settings_;
  };

  // The system's trust anchors as this program sees them: the PEM file named
  // by QUILLMERE_BROWSER_ACME_ROOTS when set, else empty (the library's own).
  std::string system_roots_pem();

}  // namespace quillmere
