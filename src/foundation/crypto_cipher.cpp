#include "foundation/crypto_cipher.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace crypto {

  namespace {

    bool fits_int(std::size_t size) {
      return size <= static_cast<std::size_t>(INT_MAX);
    }

    const unsigned char *bytes_of(std::string_view text) {
      return reinterpret_cast<const unsigned char *>(text.data());
    }

    // A failure leaves entries in the thread's OpenSSL error queue, which later
    // TLS calls on the same thread would misread as their own.
    int failure() {
      ERR_clear_error();
      return -1;
    }

    // One update over the whole input and the final step: the output length, or -1.
    int encrypt_all(EVP_CIPHER_CTX *context, std::string_view plaintext, std::uint8_t *ciphertext) {
      int update_length = 0;
      int final_length = 0;
      if (EVP_EncryptUpdate(context, ciphertext, &update_length, bytes_of(plaintext),
                            static_cast<int>(plaintext.size())) != 1 ||
          EVP_EncryptFinal_ex(context, ciphertext + update_length, &final_length) != 1) {
        return -1;
      }
      return update_length + final_length;
    }

    std::size_t round_up_to_block(std::size_t size) {
      return (size + aes_block_size - 1) / aes_block_size * aes_block_size;
    }

  }  // namespace

  cipher_context::cipher_context(std::span<const std::uint8_t> key_bytes, bool padding_on):
      padding(padding_on) {
    if (key_bytes.size() == aes_key_size) {
      std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
      key_valid = true;
    }
  }

  // First use of a direction fixes its IV length; afterwards only the IV changes.
  // An IV of another length would make OpenSSL read past the caller's vector, so it is refused.
  int aes_gcm_context::prepare(cipher_ctx_t &context, bool encrypting, const iv_t &iv) {
    if (!key_valid || iv.empty() || !fits_int(iv.size())) {
      return failure();
    }
    const int enc = encrypting ? 1 : 0;
    std::size_t &fixed_iv_length = encrypting ? encrypt_iv_length : decrypt_iv_length;
    if (!context) {
      cipher_ctx_t fresh {EVP_CIPHER_CTX_new()};
      if (!fresh ||
          EVP_CipherInit_ex(fresh.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
          EVP_CIPHER_CTX_ctrl(fresh.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
          EVP_CipherInit_ex(fresh.get(), nullptr, nullptr, key.data(), iv.data(), enc) != 1 ||
          EVP_CIPHER_CTX_set_padding(fresh.get(), padding ? 1 : 0) != 1) {
        return failure();
      }
      context = std::move(fresh);
      fixed_iv_length = iv.size();
      return 0;
    }
    if (iv.size() != fixed_iv_length) {
      return failure();
    }
    return EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, iv.data(), enc) == 1 ? 0 : failure();
  }

  int aes_gcm_context::decrypt(std::string_view tagged_cipher, std::vector<std::uint8_t> &plaintext, const iv_t &iv) {
    if (prepare(decrypt_ctx, false, iv) != 0) {
      return failure();
    }
    if (tagged_cipher.size() < gcm_tag_size) {
      throw std::out_of_range("GCM input shorter than its tag");
    }
    auto tag = tagged_cipher.substr(0, gcm_tag_size);
    auto cipher = tagged_cipher.substr(gcm_tag_size);
    if (!fits_int(cipher.size())) {
      return failure();
    }
    plaintext.resize(round_up_to_block(cipher.size()));

    int update_length = 0;
    if (EVP_DecryptUpdate(decrypt_ctx.get(), plaintext.data(), &update_length, bytes_of(cipher),
                          static_cast<int>(cipher.size())) != 1) {
      return failure();
    }
    // OpenSSL only reads the tag, whatever the constness of its prototype.
    if (EVP_CIPHER_CTX_ctrl(decrypt_ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_size),
                            const_cast<char *>(tag.data())) != 1) {
      return failure();
    }
    int final_length = 0;
    if (EVP_DecryptFinal_ex(decrypt_ctx.get(), plaintext.data() + update_length, &final_length) != 1) {
      return failure();
    }
    plaintext.resize(static_cast<std::size_t>(update_length + final_length));
    return 0;
  }

  int aes_gcm_context::encrypt_with_tag(std::string_view plaintext, std::uint8_t *tag, std::uint8_t *ciphertext,
                                        const iv_t &iv) {
    if (!fits_int(plaintext.size()) || prepare(encrypt_ctx, true, iv) != 0) {
      return failure();
    }
    const int length = encrypt_all(encrypt_ctx.get(), plaintext, ciphertext);
    if (length < 0 ||
        EVP_CIPHER_CTX_ctrl(encrypt_ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size), tag) != 1) {
      return failure();
    }
    return length;
  }

  int aes_gcm_context::encrypt_tagged(std::string_view plaintext, std::uint8_t *tagged_cipher, const iv_t &iv) {
    return encrypt_with_tag(plaintext, tagged_cipher, tagged_cipher + gcm_tag_size, iv);
  }

  int aes_cbc_context::encrypt(std::string_view plaintext, std::uint8_t *ciphertext, const iv_t &iv) {
    // CBC reads exactly one block of IV.
    if (!key_valid || iv.size() < aes_block_size || !fits_int(plaintext.size())) {
      return failure();
    }
    if (!encrypt_ctx) {
      cipher_ctx_t fresh {EVP_CIPHER_CTX_new()};
      if (!fresh || EVP_EncryptInit_ex(fresh.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
          EVP_CIPHER_CTX_set_padding(fresh.get(), padding ? 1 : 0) != 1) {
        return failure();
      }
      encrypt_ctx = std::move(fresh);
    }
    if (EVP_EncryptInit_ex(encrypt_ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1) {
      return failure();
    }
    const int length = encrypt_all(encrypt_ctx.get(), plaintext, ciphertext);
    return length < 0 ? failure() : length;
  }

  aes_ecb_context::aes_ecb_context(std::span<const std::uint8_t> key_bytes, bool padding_on):
      cipher_context(key_bytes, padding_on) {
    decrypt_ctx.reset(EVP_CIPHER_CTX_new());
    encrypt_ctx.reset(EVP_CIPHER_CTX_new());
  }

  int aes_ecb_context::decrypt(std::string_view ciphertext, std::vector<std::uint8_t> &plaintext) {
    return run(decrypt_ctx.get(), false, ciphertext, plaintext);
  }

  int aes_ecb_context::encrypt(std::string_view plaintext, std::vector<std::uint8_t> &ciphertext) {
    return run(encrypt_ctx.get(), true, plaintext, ciphertext);
  }

  // Each call starts from a clean context, so nothing carries between messages.
  int aes_ecb_context::run(EVP_CIPHER_CTX *context, bool encrypting, std::string_view input,
                           std::vector<std::uint8_t> &output) {
    if (!context || !key_valid || !fits_int(input.size())) {
      return failure();
    }
    const int enc = encrypting ? 1 : 0;
    int result = -1;
    int update_length = 0;
    int final_length = 0;
    // Room for a whole extra block covers encryption with padding on as well.
    output.resize(round_up_to_block(input.size()) + (padding ? aes_block_size : 0));
    if (EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, enc) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1 &&
        EVP_CipherUpdate(context, output.data(), &update_length, bytes_of(input), static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(context, output.data() + update_length, &final_length) == 1) {
      output.resize(static_cast<std::size_t>(update_length + final_length));
      result = 0;
    }
    EVP_CIPHER_CTX_reset(context);
    return result == 0 ? 0 : failure();
  }

}  // namespace crypto
