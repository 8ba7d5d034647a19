#include "httpkit/detail/keep_alive.h"

namespace httpkit::detail {

  bool keep_connection_alive(bool close_after_response, const header_map &headers, const std::string &http_version) {
    if (close_after_response) {
      return false;
    }
    auto values = headers.equal_range("Connection");
    for (auto it = values.first; it != values.second; ++it) {
      if (equal_ignore_case(it->second, "close")) {
        return false;
      }
      if (equal_ignore_case(it->second, "keep-alive")) {
        return true;
      }
    }
    // Plain byte-wise comparison: "1.1", "1.10" and "2.0" keep, "1.0" and "" close.
    return http_version >= "1.1";
  }

}  // namespace httpkit::detail
