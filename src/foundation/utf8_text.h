#pragma once
// UTF-8 as the strict JSON writer and the clipboard accept it, and text from
// outside (files, paths, peers) made fit for a reply that must be UTF-8.

#include <string>
#include <string_view>

namespace utf8 {

  // Shortest forms only, no surrogates, nothing above U+10FFFF, no sequence
  // cut short.
  bool is_strict(std::string_view text);

  // The text with each ill-formed part replaced by U+FFFD: every byte that
  // starts no sequence, and every sequence cut short (one U+FFFD for the
  // longest start of a sequence that was still possible). This is how the
  // JSON writer shows such text, so a value read back from a reply equals
  // well_formed() of the bytes it came from. Strict text comes back as it is.
  std::string well_formed(std::string_view text);

  // well_formed() text without what no XML 1.0 document may hold, not even
  // as a character reference: the control characters but tab, line feed and
  // carriage return, and the non-characters U+FFFE and U+FFFF. Each shows as
  // U+FFFD; markup characters are the XML writer's to escape.
  std::string xml_character_data(std::string_view text);

}  // namespace utf8
