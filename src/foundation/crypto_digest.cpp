#include "foundation/crypto_digest.h"
#include "foundation/crypto_handles.h"

#include <openssl/sha.h>

#include <algorithm>
#include <vector>

namespace crypto {

  void md_ctx_free(EVP_MD_CTX *context) {
    EVP_MD_CTX_free(context);
  }

  sha256_t sha256_digest(std::span<const std::uint8_t> data) {
    sha256_t digest {};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
  }

  sha256_t sha256_digest(std::string_view data) {
    return sha256_digest(std::span(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()));
  }

  std::string digest_hex_reversed(const sha256_t &digest) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(digest.size() * 2);
    for (auto byte = digest.rbegin(); byte != digest.rend(); ++byte) {
      text += digits[*byte >> 4];
      text += digits[*byte & 0x0F];
    }
    return text;
  }

  std::string sha256_hex(std::string_view text) {
    return digest_hex_reversed(sha256_digest(text));
  }

  pairing_key_t pairing_key_from_pin(std::span<const std::uint8_t, 16> salt, std::string_view pin) {
    std::vector<std::uint8_t> salted(salt.begin(), salt.end());
    salted.insert(salted.end(), pin.begin(), pin.end());
    auto digest = sha256_digest(salted);
    pairing_key_t key {};
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
  }

}  // namespace crypto
