#pragma once
// The request log every pairing-protocol handler writes first: one debug
// record per line of the request. Values that could let a reader of the log
// pair, stream or sign in as the client are written as "[redacted]".

#include "httpkit/header_map.h"
#include "httpkit/request_head.h"

#include <string_view>

namespace pairhttp {

  enum class protocol_tunnel {
    https,
    none,  // the plain HTTP server
  };

  // True for the header and query argument names whose values are secrets.
  bool is_secret_header(std::string_view name);
  bool is_secret_query_argument(std::string_view name);

  void log_protocol_request(protocol_tunnel tunnel, std::string_view method, std::string_view path,
                            const httpkit::header_map &headers, const httpkit::header_map &query);

  template <class Request>
  void log_protocol_request(protocol_tunnel tunnel, const Request &request) {
    log_protocol_request(tunnel, request.method, request.path, request.headers, httpkit::parse_query_string(request.query_string));
  }

}  // namespace pairhttp
