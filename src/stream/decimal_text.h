#pragma once
// Numbers the pairing protocol and the RTSP negotiation read from client text.

#include <cstdint>
#include <string_view>

namespace util {

  // Reads the text as decimal digits without checking them: every character
  // contributes (character - '0') times its power of ten, and a leading "-"
  // negates. Other characters give an arbitrary number, an empty text 0.
  // The sum wraps around instead of overflowing.
  std::int64_t decimal_from_text(std::string_view text);

  // Leading blanks and one sign are skipped, digits are read up to the first
  // other character (no digits: 0), and the value saturates at the int range.
  int leading_int(std::string_view text);

}  // namespace util
