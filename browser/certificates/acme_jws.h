#pragma once
// ES256 JSON Web Signatures of ACME requests, the account key's JWK and its
// thumbprint.

#include "common/error.h"
#include "tls_identity/tls_certificate.h"

#include <string>

namespace quillmere {

  class acme_signer {
  public:
    // An ECDSA P-256 private key.
    static outcome<acme_signer> from_key(pkey_ptr key);

    // {"crv","kty","x","y"} in this order, compact.
    const std::string &jwk() const { return jwk_; }
    // Base64url SHA-256 of the JWK, for key authorisations.
    std::string thumbprint() const;
    // The flattened JWS; kid empty means the JWK goes in the header.
    outcome<std::string> sign(const std::string &url, const std::string &nonce, const std::string &kid, const std::string &payload) const;

  private:
    std::shared_ptr<EVP_PKEY> key_;
    std::string jwk_;
  };

  // Raw r || s (32 bytes each) of a DER ECDSA signature.
  outcome<std::string> ecdsa_raw_signature(std::string_view der);

}  // namespace quillmere
