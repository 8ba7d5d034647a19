/*
 * Decodes Base64 in groups of four characters through a lookup table built at compile time. The
 * first malformed group ends the work with valid still false and the bytes of the earlier groups
 * kept. Empty text is valid and gives no bytes.
 */
#include "confighttp/base64_text.h"

#include <array>

namespace confighttp {

  namespace {
    // Both markers are negative, so one "< 0" test tells them from the digit values 0 to 63.
    constexpr int padding = -2;
    constexpr int invalid = -1;

    constexpr std::array<int, 256> make_values() {
      std::array<int, 256> values {};
      values.fill(invalid);
      constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
      }
      values['='] = padding;
      return values;
    }

    constexpr auto values = make_values();
  }  // namespace

  base64_result decode_base64(std::string_view text) {
    base64_result result;
    result.bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
      // One to three characters left over can't form a group.
      if (text.size() - at < 4) {
        return result;
      }
      int group[4];
      for (int i = 0; i < 4; ++i) {
        group[i] = values[static_cast<unsigned char>(text[at + i])];
      }
      // "=" pads only the tail of a group: "xx==" or "xxx=".
      if (group[0] < 0 || group[1] < 0 || (group[2] == padding && group[3] != padding) || group[2] == invalid ||
          group[3] == invalid) {
        return result;
      }
      // "TWE=" gives 19, 22, 4 and padding; shifted together that is 0x4D6100, of which 0x4D and
      // 0x61 ("Ma") are stored and the last byte is dropped.
      const unsigned bits = (static_cast<unsigned>(group[0]) << 18) | (static_cast<unsigned>(group[1]) << 12) |
                            (group[2] < 0 ? 0u : static_cast<unsigned>(group[2]) << 6) | (group[3] < 0 ? 0u : static_cast<unsigned>(group[3]));
      result.bytes.push_back(static_cast<char>((bits >> 16) & 0xFF));
      if (group[2] >= 0) {
        result.bytes.push_back(static_cast<char>((bits >> 8) & 0xFF));
      }
      if (group[3] >= 0) {
        result.bytes.push_back(static_cast<char>(bits & 0xFF));
      }
      else if (at + 4 != text.size()) {
        return result;  // a padded group ends the text
      }
    }
    result.valid = true;
    return result;
  }

}  // namespace confighttp
