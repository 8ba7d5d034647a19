#pragma once
// Bytes as hexadecimal text and back, and the 16-byte ids the host gives to
// paired devices and to itself. Clients see these texts and files store them,
// so case, byte order and the lenient reading are fixed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

  using uuid_t = std::array<std::uint8_t, 16>;

  // Two digits per byte from "0123456789abcdef", high nibble first.
  std::string bytes_to_lower_hex(const void *data, std::size_t length);
  std::string bytes_to_lower_hex(std::size_t length, const void *data);
  std::string bytes_to_lower_hex(std::string_view bytes);

  // Two digits per byte from "0123456789ABCDEF", high nibble first; in_order
  // false writes the last byte first.
  std::string bytes_to_upper_hex(std::string_view bytes, bool in_order = true);

  // The value of one hexadecimal digit of either case, or -1 for any other character.
  int hex_digit_value(char c);

  // Never fails: characters other than ASCII digits and letters are skipped,
  // letters count on past "f" ("g" is 16), pairs are taken from the end so an
  // odd leading digit is dropped, and each byte is (first << 4 | second) & 0xFF.
  // in_order false returns the pair at the end of the text first.
  std::string hex_to_bytes(std::string_view text, bool in_order = true);

  // A new random id from a generator seeded by the system's random source.
  // It carries no version or variant digits.
  uuid_t generate_uuid();

  // 36 characters: upper-case digits in byte order, grouped 8-4-4-4-12.
  std::string uuid_to_text(const uuid_t &uuid);

}  // namespace util
