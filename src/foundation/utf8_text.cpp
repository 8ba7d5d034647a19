#include "foundation/utf8_text.h"

#include <cstdint>

namespace utf8 {

  namespace {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";

    // The length of the well-formed sequence at `at`; otherwise 0 with
    // `valid_prefix` the number of bytes that could still have begun one
    // (at least 1: a byte that starts nothing is replaced on its own).
    std::size_t sequence_at(std::string_view text, std::size_t at, std::size_t &valid_prefix) {
      const auto lead = static_cast<unsigned char>(text[at]);
      valid_prefix = 1;
      if (lead < 0x80) {
        return 1;
      }
      std::size_t length;
      // The range of the second byte, which rules out overlong forms,
      // surrogates and code points above U+10FFFF.
      unsigned char low = 0x80, high = 0xBF;
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
      }
      else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
      }
      else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
      }
      else {
        return 0;
      }
      for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) {
          return 0;
        }
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) {
          return 0;
        }
        valid_prefix = k + 1;
      }
      return length;
    }
  }  // namespace

  bool is_strict(std::string_view text) {
    std::size_t prefix;
    for (std::size_t i = 0; i < text.size();) {
      const auto length = sequence_at(text, i, prefix);
      if (length == 0) {
        return false;
      }
      i += length;
    }
    return true;
  }

  std::string well_formed(std::string_view text) {
    if (is_strict(text)) {
      return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t prefix;
    for (std::size_t i = 0; i < text.size();) {
      if (const auto length = sequence_at(text, i, prefix)) {
        out.append(text, i, length);
        i += length;
      }
      else {
        out += replacement;
        i += prefix;
      }
    }
    return out;
  }

  std::string xml_character_data(std::string_view text) {
    const auto formed = well_formed(text);
    std::string out;
    out.reserve(formed.size());
    for (std::size_t i = 0; i < formed.size(); ++i) {
      const auto byte = static_cast<unsigned char>(formed[i]);
      if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
        out += replacement;
      }
      else if (formed.compare(i, 3, "\xEF\xBF\xBE") == 0 || formed.compare(i, 3, "\xEF\xBF\xBF") == 0) {
        out += replacement;
        i += 2;
      }
      else {
        out += formed[i];
      }
    }
    return out;
  }

}  // namespace utf8
