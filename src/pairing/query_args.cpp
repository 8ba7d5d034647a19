#include "pairing/query_args.h"

namespace pairhttp {

  std::optional<std::string> query_value(const httpkit::header_map &query, const std::string &name) {
    auto found = query.find(name);
    if (found == query.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  std::int64_t decimal_from_text(std::string_view text) {
    if (text.empty()) {
      return 0;
    }
    // Unsigned arithmetic: hostile text wraps instead of overflowing.
    std::uint64_t sum = 0;
    std::uint64_t power = 1;
    for (std::size_t i = text.size() - 1; i > 0; --i) {
      sum += static_cast<std::uint64_t>(static_cast<unsigned char>(text[i]) - '0') * power;
      power *= 10;
    }
    if (text[0] == '-') {
      sum = 0 - sum;
    }
    else {
      sum += static_cast<std::uint64_t>(static_cast<unsigned char>(text[0]) - '0') * power;
    }
    return static_cast<std::int64_t>(sum);
  }

}  // namespace pairhttp
