#include "foundation/crypto_random.h"
#include "foundation/crypto_digest.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace crypto {

  namespace {

    void fill_random(void *buffer, std::size_t size) {
      auto *bytes = static_cast<unsigned char *>(buffer);
      while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        if (RAND_bytes(bytes, chunk) != 1) {
          const char *reason = ERR_reason_error_string(ERR_get_error());
          throw random_failure(std::string("random source failed: ") + (reason ? reason : "unknown reason"));
        }
        bytes += chunk;
        size -= static_cast<std::size_t>(chunk);
      }
    }

  }  // namespace

  std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    fill_random(bytes.data(), bytes.size());
    return bytes;
  }

  std::string random_text(std::size_t count, std::string_view alphabet) {
    if (alphabet.empty()) {
      throw std::invalid_argument("random_text needs a non-empty alphabet");
    }
    // Draws at or above the largest multiple of the alphabet size are rejected,
    // so every character is equally likely.
    const std::uint64_t range = std::uint64_t {1} << 32;
    const std::uint64_t limit = range - range % alphabet.size();
    std::string text;
    text.reserve(count);
    std::array<std::uint32_t, 64> draws {};
    std::size_t next = draws.size();
    while (text.size() < count) {
      if (next == draws.size()) {
        fill_random(draws.data(), sizeof(draws));
        next = 0;
      }
      const std::uint32_t draw = draws[next++];
      if (draw < limit) {
        text += alphabet[draw % alphabet.size()];
      }
    }
    return text;
  }

  std::string random_uppercase_hex_token() {
    sha256_t bytes {};
    fill_random(bytes.data(), bytes.size());
    return digest_hex_reversed(bytes);
  }

  std::string random_uuid_text() {
    std::array<std::uint8_t, 16> bytes {};
    fill_random(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) {
        text += '-';
      }
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 0x0F];
    }
    return text;
  }

}  // namespace crypto
