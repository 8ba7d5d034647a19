#include "transfer/clipboard_envelope.h"

#include "foundation/crypto_handles.h"
#include "foundation/utf8_text.h"
#include "foundation/wire_bytes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace clipboard {

  namespace {
    const unsigned char *bytes(std::string_view text) {
      return reinterpret_cast<const unsigned char *>(text.data());
    }

    unsigned char *bytes(char *text) {
      return reinterpret_cast<unsigned char *>(text);
    }

    // Key and IV set, the magic and id fed as additional data.
    bool start_gcm(EVP_CIPHER_CTX *context, bool encrypting, const unsigned char *key, std::string_view envelope) {
      int length = 0;
      return EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypting ? 1 : 0) == 1 &&
             EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce_size), nullptr) == 1 &&
             EVP_CipherInit_ex(context, nullptr, nullptr, key, bytes(envelope.substr(nonce_offset, nonce_size)), encrypting ? 1 : 0) == 1 &&
             EVP_CipherUpdate(context, nullptr, &length, bytes(envelope), static_cast<int>(nonce_offset)) == 1;
    }
  }  // namespace

  std::string seal_receipt(const session &owner, envelope_kind kind, std::string_view plaintext) {
    if (plaintext.size() > max_plaintext_size) {
      throw std::runtime_error("Clipboard payload too large");
    }
    std::string envelope(header_size + plaintext.size(), '\0');
    envelope.replace(0, magic_size, kind == envelope_kind::request ? request_magic : receipt_magic);
    envelope.replace(id_offset, session_id_size, owner.id());
    if (RAND_bytes(bytes(envelope.data() + nonce_offset), static_cast<int>(nonce_size)) != 1) {
      throw std::runtime_error("Clipboard nonce creation failed");
    }
    crypto::cipher_ctx_t context(EVP_CIPHER_CTX_new());
    const auto *key = kind == envelope_kind::request ? owner.request_key() : owner.response_key();
    int length = 0;
    int final_length = 0;
    if (!context || !start_gcm(context.get(), true, key, envelope) ||
        EVP_EncryptUpdate(context.get(), bytes(envelope.data() + header_size), &length, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), bytes(envelope.data() + header_size + length), &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), envelope.data() + tag_offset) != 1) {
      throw std::runtime_error("Clipboard encryption failed");
    }
    return envelope;
  }

  std::optional<wiped_bytes> open_request(const session &owner, std::string_view envelope) {
    if (!request_size_acceptable(envelope.size()) || envelope.substr(0, magic_size) != request_magic ||
        !same_bytes(envelope.substr(id_offset, session_id_size), owner.id())) {
      return std::nullopt;
    }
    crypto::cipher_ctx_t context(EVP_CIPHER_CTX_new());
    auto ciphertext = envelope.substr(header_size);
    wiped_bytes plaintext(ciphertext.size());
    std::string tag(envelope.substr(tag_offset, tag_size));
    int length = 0;
    int final_length = 0;
    // On a tag mismatch `plaintext` holds unauthenticated bytes; it is wiped as it goes.
    if (!context || !start_gcm(context.get(), false, owner.request_key(), envelope) ||
        EVP_DecryptUpdate(context.get(), bytes(plaintext.data()), &length, bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), bytes(plaintext.data() + length), &final_length) != 1) {
      return std::nullopt;
    }
    return plaintext;
  }

  bool valid_text(std::string_view text) {
    return text.size() <= max_text_size && text.find('\0') == std::string_view::npos && utf8::is_strict(text);
  }

  std::string make_receipt_plaintext(std::uint64_t sequence, receipt_status status, paste_gesture gesture) {
    std::string plaintext(receipt_plaintext_size, '\0');
    auto *at = reinterpret_cast<std::uint8_t *>(plaintext.data());
    byte_order::store_be<sequence_size>(at, sequence);
    at[sequence_size] = static_cast<std::uint8_t>(status);
    at[sequence_size + 1] = static_cast<std::uint8_t>(gesture);
    return plaintext;
  }

  std::uint64_t read_sequence(std::string_view plaintext) {
    return byte_order::load_be<sequence_size>(reinterpret_cast<const std::uint8_t *>(plaintext.data()));
  }

  std::optional<receipt_status> refusal_of(session &owner, std::string_view plaintext) {
    const auto sequence = read_sequence(plaintext);
    if (sequence == 0 || owner.last_sequence.load() >= sequence) {
      return receipt_status::stale;
    }
    // Stored before the text is looked at: a refused text still spends its number.
    owner.last_sequence.store(sequence);
    if (!valid_text(plaintext.substr(sequence_size))) {
      return receipt_status::invalid;
    }
    return std::nullopt;
  }

}  // namespace clipboard
