#pragma once
// Self-signed RSA identity (certificate and key as PEM texts) for the host's TLS servers.

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

  struct self_signed_identity {
    std::string certificate_pem;
    std::string private_key_pem;
  };

  // Version 3, random non-negative serial below 2^159, valid for 7300 days from
  // now, subject and issuer CN = common_name, no extensions, SHA-256 with RSA.
  // Empty after an error line naming the OpenSSL step that failed: a half-made
  // identity is never handed out.
  std::optional<self_signed_identity> create_self_signed_identity(std::string_view common_name, int key_bits);

}  // namespace crypto
