/*
 * Works out a group name and password from two PEM certificates, giving tests values that do not
 * come from the host's code. Each certificate is parsed, turned into DER and hashed; the two
 * fingerprints are joined into one labelled text, which is hashed under one prefix for the name
 * and another for the password.
 */
#include "client_group.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace voice_test {

  namespace {

    std::string sha256_hex(const unsigned char *bytes, std::size_t size) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr) != 1) {
        return {};
      }
      std::string hex;
      for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
      }
      return hex;
    }

    std::string sha256_hex(const std::string &text) {
      return sha256_hex(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }

    // SHA-256 of the first certificate's DER encoding.
    std::optional<std::string> fingerprint(const std::string &pem) {
      std::unique_ptr<BIO, decltype(&BIO_free)> text {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free};
      std::unique_ptr<X509, decltype(&X509_free)> certificate {PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr),
                                                               X509_free};
      if (!certificate) {
        return std::nullopt;
      }
      // Starting from null makes i2d_X509 allocate the buffer itself, so it belongs to this
      // function and is released with OPENSSL_free once hashed.
      unsigned char *der = nullptr;
      const int length = i2d_X509(certificate.get(), &der);
      if (length <= 0) {
        return std::nullopt;
      }
      auto hex = sha256_hex(der, static_cast<std::size_t>(length));
      OPENSSL_free(der);
      return hex;
    }

  }  // namespace

  client_group client_side_group(const std::string &host_pem, const std::string &client_pem) {
    const auto host = fingerprint(host_pem);
    const auto client = fingerprint(client_pem);
    if (!host || !client) {
      return {};
    }
    // 15-character label, host first, a one-character separator: 144 characters.
    const std::string base = "QLM-SONOBUS-V1:" + *host + "|" + *client;
    // The name keeps 12 hex digits of its hash, 16 characters with the prefix; the password is all
    // 64 digits.
    return {"qlm-" + sha256_hex("group:" + base).substr(0, 12), sha256_hex("pass:" + base)};
  }

}  // namespace voice_test
