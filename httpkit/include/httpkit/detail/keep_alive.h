#pragma once

#include "httpkit/header_map.h"

#include <string>

namespace httpkit::detail {

  // Whether a connection reads another request after a reply: the reply's own
  // close flag first, then the first "Connection" value that is exactly "close"
  // or "keep-alive" (ignoring case), then the request's HTTP version.
  bool keep_connection_alive(bool close_after_response, const header_map &headers, const std::string &http_version);

}  // namespace httpkit::detail
