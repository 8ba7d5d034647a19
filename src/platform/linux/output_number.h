#pragma once
// How the wlroots and KMS back-ends read an output name as a number: decimal
// digits from the last character to the first, a leading '-' negating the
// rest, the empty text 0. Other characters are not checked: each still
// counts as (code - '0') at its position, so such a name gives some number
// that selects nothing in particular. The sum wraps instead of overflowing.

#include <cstdint>
#include <string_view>

namespace platf {

  inline std::int64_t read_output_number(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative) {
      text.remove_prefix(1);
    }
    std::uint64_t sum = 0;
    std::uint64_t place = 1;
    for (auto at = text.rbegin(); at != text.rend(); ++at) {
      sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(*at) - '0') * place;
      place *= 10;
    }
    return static_cast<std::int64_t>(negative ? 0 - sum : sum);
  }

}  // namespace platf
