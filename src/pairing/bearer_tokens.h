#pragma once
// Bearer tokens of clients paired through an account: issued at the end of
// account pairing, accepted by the HTTPS route guard in place of a paired
// certificate. Only the token's digest is stored, and no token is ever logged.

#include <cstdint>
#include <optional>
#include <string>

namespace pairhttp {

  // A new token for the device and account, its digest stored with the
  // configured lifetime; nothing when the users database is unavailable.
  std::optional<std::string> issue_bearer_token(const std::string &uniqueid, std::int64_t user_id);

  // The token of an "Authorization" value: the text after "Bearer " (exact
  // case), or nothing for another scheme or an empty token.
  std::optional<std::string> bearer_token_of(const std::string &authorization);

  // An unexpired token issued for this device; a database that cannot be
  // opened counts as no token.
  bool bearer_token_valid(const std::string &uniqueid, const std::string &token);

}  // namespace pairhttp
