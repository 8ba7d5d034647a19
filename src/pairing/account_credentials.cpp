#include "pairing/account_credentials.h"

namespace pairhttp {

  namespace {
    int base64_value(char c) {
      if (c >= 'A' && c <= 'Z') {
        return c - 'A';
      }
      if (c >= 'a' && c <= 'z') {
        return 26 + (c - 'a');
      }
      if (c >= '0' && c <= '9') {
        return 52 + (c - '0');
      }
      if (c == '+') {
        return 62;
      }
      return c == '/' ? 63 : -1;
    }
  }  // namespace

  std::string decode_base64_lenient(std::string_view text) {
    std::string decoded;
    unsigned bits = 0;
    int bit_count = 0;
    for (char c : text) {
      if (c == '=') {
        break;
      }
      int value = base64_value(c);
      if (value < 0) {
        continue;
      }
      bits = (bits << 6) | static_cast<unsigned>(value);
      bit_count += 6;
      if (bit_count >= 8) {
        bit_count -= 8;
        decoded += static_cast<char>((bits >> bit_count) & 0xFF);
      }
    }
    return decoded;
  }

  std::optional<account_credentials> parse_account_credentials(std::string_view encoded) {
    auto decoded = decode_base64_lenient(encoded);
    auto colon = decoded.find(':');
    if (colon == std::string::npos) {
      return std::nullopt;
    }
    return account_credentials {decoded.substr(0, colon), decoded.substr(colon + 1)};
  }

}  // namespace pairhttp
