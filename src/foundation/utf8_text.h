#pragma once
// UTF-8 as the strict JSON writer and the clipboard accept it.

#include <string_view>

namespace utf8 {

  // Shortest forms only, no surrogates, nothing above U+10FFFF, no sequence
  // cut short.
  bool is_strict(std::string_view text);

}  // namespace utf8
