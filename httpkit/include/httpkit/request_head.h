#pragma once
// The text layer: request line and header lines, query strings and their values.

#include "httpkit/header_map.h"

#include <istream>
#include <string>
#include <string_view>

namespace httpkit {

  // Reads the request line and the header lines from the stream. True when the
  // request line is well formed (header lines never fail the parse); the stream
  // is then positioned after the line that ended the header lines.
  bool parse_request_head(std::istream &stream, std::string &method, std::string &path,
                          std::string &query_string, std::string &http_version, header_map &headers);

  // Names are kept raw, values are decoded; pairs with an empty name are skipped.
  header_map parse_query_string(std::string_view query_string);

  // "%XY" groups become one byte, "+" becomes a space; never fails.
  std::string decode_query_value(std::string_view raw);

}  // namespace httpkit
