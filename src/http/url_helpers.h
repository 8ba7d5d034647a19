#pragma once
// Small HTTP-client helpers over libcurl: escaping, reading a URL's host and
// downloading a URL into a file.

#include <chrono>
#include <string>

namespace http {

  // Every byte but ASCII letters, digits, "-", ".", "_" and "~" becomes %XX.
  std::string escape_url_component(const std::string &text);

  // The host part as libcurl gives it (IPv6 keeps its brackets, no port);
  // empty when the text is no absolute URL or has no host.
  std::string url_host(const std::string &url);

  struct download_limits {
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    std::chrono::milliseconds total = std::chrono::seconds(60);
  };

  // Downloads an http or https URL into the file, creating its directory.
  // min_tls_version is a value of libcurl's SSL-version option (6: TLS 1.2).
  // True only for a complete transfer with a status below 400; the file then
  // holds the body. On failure the file is left as it was before the call.
  bool download_to_file(const std::string &url, const std::string &file, long min_tls_version,
                        const download_limits &limits = {});

}  // namespace http
