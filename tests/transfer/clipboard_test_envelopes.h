/*
 * Lets a test act as the client: it seals a request, submits it and reads the receipt that comes
 * back. Sealing uses the host's own code, while opening decrypts with OpenSSL directly, so a
 * change to the receipt layout on the host's side makes it fail. Both directions take their keys
 * from the session passed in, which must have the id that the envelope carries.
 */
#pragma once
// The client's side of clipboard envelopes for the tests: sealing requests
// (through the host's sealing, as the kind allows) and opening receipts,
// which the host never does, written here from the envelope layout.

#include "transfer/clipboard_envelope.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace clipboard_test {

  inline const std::string secret = std::string("\x10\x21\x32\x43\x54\x65\x76\x87\x98\xA9\xBA\xCB\xDC\xED\xFE\x0F", 16);

  inline std::string session_id(char fill) {
    return std::string(clipboard::session_id_size, fill);
  }

  inline std::string request_plaintext(std::uint64_t sequence, std::string_view text) {
    std::string plaintext(8, '\0');
    for (int i = 0; i < 8; ++i) {
      // Writes the highest byte first: for 0x0102030405060708 the shift by 56 gives 01 and the
      // last shift, by 0, gives 08.
      plaintext[i] = static_cast<char>(sequence >> (56 - 8 * i));
    }
    return plaintext.append(text);
  }

  inline std::string seal_request(const clipboard::session &owner, std::uint64_t sequence, std::string_view text) {
    return clipboard::seal_receipt(owner, clipboard::envelope_kind::request, request_plaintext(sequence, text));
  }

  struct receipt {
    std::uint64_t sequence = 0;
    int status = -1;
    int gesture = -1;
  };

  // A 58-byte "QCA1" envelope for the session under its receipt key.
  inline std::optional<receipt> open_receipt(const clipboard::session &owner, std::string_view envelope) {
    // The size is checked first, which keeps each fixed offset below in range: 48 bytes of magic,
    // id, nonce and tag, then 8 of sequence, 1 of status and 1 of gesture.
    if (envelope.size() != 58 || envelope.substr(0, 4) != "QCA1" || envelope.substr(4, 16) != owner.id()) {
      return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto *data = reinterpret_cast<const unsigned char *>(envelope.data());
    unsigned char plain[10];
    // Copied because the control call for the tag takes a non-const pointer.
    std::string tag(envelope.substr(32, 16));
    int length = 0;
    // The order matters to OpenSSL: cipher, nonce length, then key and nonce. The first 20 bytes,
    // magic and id, go in without an output buffer as authenticated data. The tag must be set
    // before the final call, which succeeds only if it matches, so nothing in plain is used until
    // then.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, owner.response_key(), data + 20) != 1 ||
        EVP_DecryptUpdate(context.get(), nullptr, &length, data, 20) != 1 ||
        EVP_DecryptUpdate(context.get(), plain, &length, data + 48, 10) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain + length, &length) != 1) {
      return std::nullopt;
    }
    receipt opened;
    for (int i = 0; i < 8; ++i) {
      opened.sequence = opened.sequence << 8 | plain[i];
    }
    opened.status = plain[8];
    opened.gesture = plain[9];
    return opened;
  }

}  // namespace clipboard_test
