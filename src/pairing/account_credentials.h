#pragma once
// The user name and password that account pairing carries after "userpass:".

#include <optional>
#include <string>
#include <string_view>

namespace pairhttp {

  struct account_credentials {
    std::string user_name;
    std::string password;  // may hold further colons
  };

  // Standard Base64: characters outside the alphabet are skipped and decoding
  // stops at the first "=". A "+" must arrive percent-encoded: the query
  // parser makes a bare one a space, which is skipped here.
  std::string decode_base64_lenient(std::string_view text);

  // Nothing when the decoded text is empty or has no ":".
  std::optional<account_credentials> parse_account_credentials(std::string_view encoded);

}  // namespace pairhttp
