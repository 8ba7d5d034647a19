#include "stream/decimal_text.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace util {

  std::int64_t decimal_from_text(std::string_view text) {
    if (text.empty()) {
      return 0;
    }
    // Unsigned arithmetic: client text must not be able to cause signed overflow.
    std::uint64_t sum = 0;
    std::uint64_t power = 1;
    for (std::size_t i = text.size() - 1; i > 0; --i) {
      sum += static_cast<std::uint64_t>(static_cast<unsigned char>(text[i]) - '0') * power;
      power *= 10;
    }
    if (text.front() == '-') {
      sum = 0 - sum;
    }
    else {
      sum += static_cast<std::uint64_t>(static_cast<unsigned char>(text.front()) - '0') * power;
    }
    return static_cast<std::int64_t>(sum);
  }

  int leading_int(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
      negative = text[at] == '-';
      ++at;
    }
    constexpr std::int64_t limit = std::int64_t {std::numeric_limits<int>::max()} + 1;
    std::int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      value = std::min(value * 10 + (text[at] - '0'), limit);
    }
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  }

}  // namespace util
