#pragma once
// X.509 helpers: the store of paired client certificates, PEM conversions and
// SHA-256 signatures made and checked with a certificate's key.

#include "foundation/crypto_handles.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crypto {

  // Accepts a stored certificate that has expired or is not yet valid; every
  // other verdict of OpenSSL stands.
  int tolerant_verify_callback(int ok, X509_STORE_CTX *context);

  // Each paired certificate sits in a store of its own, so a client verifies
  // only against the one certificate it was paired with (or one that certificate
  // signed). Not internally locked: the owner serialises add, clear and verify.
  class paired_cert_store {
  public:
    paired_cert_store();

    void add(x509_t certificate);
    void clear();

    // nullptr when the certificate verifies against one entry, else OpenSSL's
    // text of the deciding error, or a text of its own when the store is empty.
    const char *verify(X509 *certificate);

  private:
    std::vector<std::pair<x509_t, x509_store_t>> entries;
    x509_store_ctx_t context;
  };

  x509_t x509_from_pem(std::string_view pem);
  pkey_t private_key_from_pem(std::string_view pem);
  std::string x509_to_pem(X509 *certificate);
  // Unencrypted PKCS#8.
  std::string private_key_to_pem(EVP_PKEY *key);

  // The certificate's signature bytes; valid while the certificate lives.
  std::string_view certificate_signature(const X509 *certificate);

  // Empty on any failure.
  std::vector<std::uint8_t> sign_sha256(EVP_PKEY *key, std::string_view data);
  bool verify_sha256(X509 *certificate, std::string_view data, std::string_view signature);

}  // namespace crypto
