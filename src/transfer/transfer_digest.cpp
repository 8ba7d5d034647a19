/*
 * Wraps an OpenSSL digest context that one sha256_stream object owns at a time. Bytes go in
 * through update in order, and finish then yields the hex text; failures there are reported as
 * false or an empty string, which sha256_text turns into exceptions.
 */
#include "transfer/transfer_digest.h"

#include "foundation/hex_text.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace file_transfer {

  sha256_stream::sha256_stream(const char *start_failure): context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed here.
      // Freeing null is harmless.
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
      throw std::runtime_error(start_failure);
    }
  }

  // The source is left with a null context, on which update returns false and finish returns an
  // empty string.
  sha256_stream::sha256_stream(sha256_stream &&other) noexcept: context_(std::exchange(other.context_, nullptr)) {}

  sha256_stream &sha256_stream::operator=(sha256_stream &&other) noexcept {
    if (this != &other) {
      EVP_MD_CTX_free(context_);
      context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
  }

  sha256_stream::~sha256_stream() {
    EVP_MD_CTX_free(context_);
  }

  bool sha256_stream::update(const void *data, std::size_t length) noexcept {
    return context_ && (length == 0 || EVP_DigestUpdate(context_, data, length) == 1);
  }

  std::string sha256_stream::finish() noexcept {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context_ || EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != 32) {
      return {};
    }
    // Building the text may allocate and throw, which must not leave a noexcept method.
    try {
      return util::bytes_to_lower_hex(digest, length);
    }
    catch (...) {
      return {};
    }
  }

  std::string sha256_text(std::string_view bytes) {
    sha256_stream digest("Cannot hash transfer");
    if (!digest.update(bytes.data(), bytes.size())) {
      throw std::runtime_error("Cannot hash transfer");
    }
    auto text = digest.finish();
    if (text.empty()) {
      throw std::runtime_error("Cannot hash transfer");
    }
    return text;
  }

}  // namespace file_transfer
