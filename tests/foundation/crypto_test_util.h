/*
 * Turns hex text into bytes and lets bytes be read as text.
 */
#pragma once
// Small helpers shared by the crypto tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto_test {

  inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    // An odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
  }

  // The view borrows the vector's storage, so the vector must outlive it unchanged.
  inline std::string_view as_text(const std::vector<std::uint8_t> &bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
  }

}  // namespace crypto_test
