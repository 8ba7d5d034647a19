#pragma once
// Reading the protocol's query arguments: names match without regard to case
// (the parsed query is a case-insensitive map). Numbers are read with
// util::decimal_from_text, as the RTSP negotiation reads them.

#include "httpkit/header_map.h"

#include <optional>
#include <string>

namespace pairhttp {

  std::optional<std::string> query_value(const httpkit::header_map &query, const std::string &name);

}  // namespace pairhttp
