#include "transfer/clipboard_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <utility>

namespace clipboard {

  wiped_bytes::wiped_bytes(wiped_bytes &&other) noexcept: bytes_(std::move(other.bytes_)) {
    other.wipe();
  }

  wiped_bytes &wiped_bytes::operator=(wiped_bytes &&other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.wipe();
    }
    return *this;
  }

  void wiped_bytes::wipe() noexcept {
    if (!bytes_.empty()) {
      OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    bytes_.clear();
  }

  namespace {
    // HMAC-SHA256 (secret, label || id) into `key`; false on any failure.
    bool derive_key(std::string_view secret, std::string_view label, std::string_view id, wiped_bytes &key) {
      wiped_bytes message(label.size() + id.size());
      label.copy(message.data(), label.size());
      id.copy(message.data() + label.size(), id.size());
      key = wiped_bytes(EVP_MAX_MD_SIZE);
      unsigned int length = 0;
      auto *done = HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                        reinterpret_cast<unsigned char *>(key.data()), &length);
      if (!done || length != key_size) {
        return false;
      }
      wiped_bytes exact(key_size);
      key.view().copy(exact.data(), key_size);
      key = std::move(exact);
      return true;
    }
  }  // namespace

  session::session(std::string_view secret, std::string_view id) {
    if (id.size() != session_id_size) {
      throw std::runtime_error("Invalid clipboard session ID");
    }
    id_.assign(id);
    // A throw here destroys both key buffers, which wipes what was derived.
    if (secret.size() != session_secret_size || !derive_key(secret, request_label, id, request_key_) ||
        !derive_key(secret, receipt_label, id, response_key_)) {
      throw std::runtime_error("Clipboard key derivation failed");
    }
  }

  bool session::activate() {
    auto expected = static_cast<std::int32_t>(session_state::opened);
    return state.compare_exchange_strong(expected, static_cast<std::int32_t>(session_state::active));
  }

  bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
  }

}  // namespace clipboard
