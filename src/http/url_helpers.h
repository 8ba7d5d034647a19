#pragma once
// Small HTTP-client helpers over libcurl: escaping, reading a URL's host and
// downloading a URL into a file.

#include <chrono>
#include <cstdint>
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
    std::uint64_t max_bytes = 0;  // body size; 0: no cap
  };

  // Where a transfer really goes: a fixed address for the URL's host and
  // port (libcurl's "host:port:address" form) and the authorities its
  // certificate must chain to. Empty: the resolver and the system's store.
  struct download_route {
    std::string resolve;
    std::string ca_file;
  };

  // Downloads an http or https URL into the file, creating its directory.
  // min_tls_version is a value of libcurl's SSL-version option (6: TLS 1.2).
  // True only for a complete transfer with a status below 400 and a body
  // within the cap; the file then holds the body. On failure the file is
  // left as it was before the call.
  bool download_to_file(const std::string &url, const std::string &file, long min_tls_version,
                        const download_limits &limits = {}, const download_route &route = {});

}  // namespace http
