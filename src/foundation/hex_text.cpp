#include "foundation/hex_text.h"

#include <random>

namespace util {

  namespace {

    std::string to_hex(const std::uint8_t *bytes, std::size_t length, const char *digits, bool in_order) {
      std::string text;
      text.reserve(length * 2);
      for (std::size_t i = 0; i < length; ++i) {
        auto byte = bytes[in_order ? i : length - 1 - i];
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
      }
      return text;
    }

    // Digits and letters only; letters fold case and run on past "f".
    int digit_value(char c) {
      if (c >= '0' && c <= '9') {
        return c - '0';
      }
      if (c >= 'a' && c <= 'z') {
        return 10 + (c - 'a');
      }
      if (c >= 'A' && c <= 'Z') {
        return 10 + (c - 'A');
      }
      return -1;
    }

  }  // namespace

  int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }

  std::string bytes_to_lower_hex(const void *data, std::size_t length) {
    return to_hex(static_cast<const std::uint8_t *>(data), length, "0123456789abcdef", true);
  }

  std::string bytes_to_lower_hex(std::size_t length, const void *data) {
    return bytes_to_lower_hex(data, length);
  }

  std::string bytes_to_lower_hex(std::string_view bytes) {
    return bytes_to_lower_hex(bytes.data(), bytes.size());
  }

  std::string bytes_to_upper_hex(std::string_view bytes, bool in_order) {
    return to_hex(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), "0123456789ABCDEF", in_order);
  }

  std::string hex_to_bytes(std::string_view text, bool in_order) {
    std::string values;
    values.reserve(text.size());
    for (char c : text) {
      if (int value = digit_value(c); value >= 0) {
        values += static_cast<char>(value);
      }
    }
    // Pairs are formed from the end: with an odd count the first digit is left over.
    const std::size_t count = values.size() / 2;
    const std::size_t skip = values.size() % 2;
    std::string bytes(count, '\0');
    for (std::size_t pair = 0; pair < count; ++pair) {
      auto high = static_cast<unsigned>(values[skip + 2 * pair]);
      auto low = static_cast<unsigned>(values[skip + 2 * pair + 1]);
      char byte = static_cast<char>(((high << 4) | low) & 0xFF);
      bytes[in_order ? pair : count - 1 - pair] = byte;
    }
    return bytes;
  }

  uuid_t generate_uuid() {
    // minstd_rand0 is the Park-Miller minimal standard generator; its seeding
    // reduces modulo 2^31 - 1 and turns 0 into 1.
    std::random_device system_source;
    std::minstd_rand0 generator(static_cast<std::uint32_t>(system_source()));
    uuid_t uuid {};
    for (auto &byte : uuid) {
      std::uint32_t draw;
      do {
        draw = static_cast<std::uint32_t>(generator()) - 1;
      } while (draw > 0x7FFFFEFFu);
      byte = static_cast<std::uint8_t>(draw / 0x7FFFFFu);
    }
    uuid[7] &= 0x2F;
    uuid[9] &= 0x9F;
    return uuid;
  }

  std::string uuid_to_text(const uuid_t &uuid) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) {
        text += '-';
      }
      text += to_hex(&uuid[i], 1, "0123456789ABCDEF", true);
    }
    return text;
  }

}  // namespace util
