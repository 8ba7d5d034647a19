#pragma once
// Random bytes, texts, tokens and ids from OpenSSL's CSPRNG. A failing random
// source throws crypto::random_failure: callers never get a short or weak result.

#include <stdexcept>
#include <string>
#include <string_view>

namespace crypto {

  class random_failure: public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };

  std::string random_bytes(std::size_t count);

  // Each character uniform over the alphabet (no modulo bias); an empty
  // alphabet throws std::invalid_argument.
  std::string random_text(std::size_t count, std::string_view alphabet);

  // 64 upper-case hex digits over 32 random bytes.
  std::string random_uppercase_hex_token();

  // RFC 4122 version 4 UUID, upper-case hex in the 8-4-4-4-12 groups.
  std::string random_uuid_text();

}  // namespace crypto
