#pragma once
// AES-128 contexts with the fixed tag and IV layouts the stream transport and
// the pairing protocol put on the wire. Every operation answers 0 (or the
// output length) on success and -1 on any failure, and never logs.

#include "foundation/crypto_handles.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace crypto {

  inline constexpr std::size_t aes_key_size = 16;
  inline constexpr std::size_t gcm_tag_size = 16;
  inline constexpr std::size_t aes_block_size = 16;

  using aes_key_t = std::array<std::uint8_t, aes_key_size>;
  using iv_t = std::vector<std::uint8_t>;

  class cipher_context {
  public:
    // A key of another size than 16 bytes makes every operation fail.
    cipher_context(std::span<const std::uint8_t> key, bool padding);

  protected:
    cipher_ctx_t decrypt_ctx;
    cipher_ctx_t encrypt_ctx;
    aes_key_t key {};
    bool key_valid = false;
    bool padding;
  };

  class aes_gcm_context: public cipher_context {
  public:
    using cipher_context::cipher_context;

    // Input: 16-byte tag then ciphertext. Throws std::out_of_range for an input
    // shorter than the tag. Every later call must pass an IV of the first call's length.
    int decrypt(std::string_view tagged_cipher, std::vector<std::uint8_t> &plaintext, const iv_t &iv);

    // Writes the tag (16 bytes) and the ciphertext (plaintext length) to separate buffers.
    int encrypt_with_tag(std::string_view plaintext, std::uint8_t *tag, std::uint8_t *ciphertext, const iv_t &iv);

    // Writes tag then ciphertext into one buffer of 16 + plaintext length bytes;
    // the result does not count the tag.
    int encrypt_tagged(std::string_view plaintext, std::uint8_t *tagged_cipher, const iv_t &iv);

  private:
    int prepare(cipher_ctx_t &context, bool encrypting, const iv_t &iv);

    std::size_t decrypt_iv_length = 0;
    std::size_t encrypt_iv_length = 0;
  };

  class aes_cbc_context: public cipher_context {
  public:
    using cipher_context::cipher_context;

    // Output needs room for the padded length: 16 * (n / 16 + 1) with padding on.
    int encrypt(std::string_view plaintext, std::uint8_t *ciphertext, const iv_t &iv);
  };

  class aes_ecb_context: public cipher_context {
  public:
    aes_ecb_context(std::span<const std::uint8_t> key, bool padding);

    int decrypt(std::string_view ciphertext, std::vector<std::uint8_t> &plaintext);
    int encrypt(std::string_view plaintext, std::vector<std::uint8_t> &ciphertext);

  private:
    int run(EVP_CIPHER_CTX *context, bool encrypting, std::string_view input, std::vector<std::uint8_t> &output);
  };

}  // namespace crypto
