#pragma once
// SHA-256 digests, their stored text form, and the pairing key made from a PIN.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crypto {

  using sha256_t = std::array<std::uint8_t, 32>;
  using pairing_key_t = std::array<std::uint8_t, 16>;

  sha256_t sha256_digest(std::span<const std::uint8_t> data);
  sha256_t sha256_digest(std::string_view data);

  // 64 upper-case hex digits, bytes written from the last to the first.
  // Stored token and credential hashes use this order, so it must not change.
  std::string digest_hex_reversed(const sha256_t &digest);

  std::string sha256_hex(std::string_view text);

  // First 16 bytes of SHA-256(salt || PIN).
  pairing_key_t pairing_key_from_pin(std::span<const std::uint8_t, 16> salt, std::string_view pin);

}  // namespace crypto
