#pragma once
// Reading the protocol's query arguments: names match without regard to case
// (the parsed query is a case-insensitive map), numbers are read without
// validation.

#include "httpkit/header_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pairhttp {

  std::optional<std::string> query_value(const httpkit::header_map &query, const std::string &name);

  // Sums (character - '0') x 10^k from the last character to the second; the
  // first then negates (when "-") or adds its own digit. Characters are not
  // checked and the sum wraps instead of overflowing; empty text gives 0.
  std::int64_t decimal_from_text(std::string_view text);

}  // namespace pairhttp
