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

  // The argument, else the default; without a default an absent argument
  // throws std::out_of_range naming it.
  std::string query_arg(const httpkit::header_map &query, const std::string &name,
                        const std::optional<std::string> &fallback = std::nullopt);

  // Sums (character - '0') x 10^k from the last character to the second; the
  // first then negates (when "-") or adds its own digit. Characters are not
  // checked and the sum wraps instead of overflowing; empty text gives 0.
  std::int64_t decimal_from_text(std::string_view text);

}  // namespace pairhttp
