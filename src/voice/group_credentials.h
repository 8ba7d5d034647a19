#pragma once
// The private group a client's companion session meets in. Its name and
// password come from the host's certificate and the client's paired one, so
// the client derives the same pair and nobody else can. Neither is ever logged.

#include <optional>
#include <string>
#include <string_view>

namespace sonobus {

  // SHA-256 of the first certificate's DER form as 64 lowercase hex digits.
  std::optional<std::string> certificate_fingerprint(const std::string &pem);

  // SHA-256 of the text's bytes as 64 lowercase hex digits.
  std::string hash_label_hex(std::string_view text);

  struct group_credentials {
    std::string name;      // 16 characters
    std::string password;  // 64 lowercase hex digits
  };

  // The host's fingerprint always comes first.
  group_credentials derive_group_credentials(const std::string &host_fingerprint, const std::string &client_fingerprint);

}  // namespace sonobus
