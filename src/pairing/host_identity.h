#pragma once
// The host's certificate and private key as PEM texts, read by pairhttp::start
// before the pairing servers listen and only read afterwards.

#include <string>

namespace pairhttp {

  inline std::string server_certificate_pem;
  inline std::string server_private_key_pem;

}  // namespace pairhttp
