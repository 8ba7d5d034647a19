#pragma once
// Bearer tokens of clients paired through an account: issued at the end of
// account pairing, accepted by the HTTPS route guard in place of a paired
// certificate while the device they were issued to is paired. Only the
// token's digest is stored, and no token is ever logged.

#include <cstdint>
#include <optional>
#include <string>

namespace pairhttp {

  struct issued_token {
    enum class outcome {
      issued,
      account_gone,  // the account was deleted while the device paired
      not_stored,  // the users database could not be opened or written
    } result;
    std::string token;  // when issued
  };

  // A new token for the paired device `device_uuid` about to be added, sent
  // as client `uniqueid` by the account; its digest is stored with the
  // configured lifetime.
  issued_token issue_bearer_token(const std::string &uniqueid, std::int64_t user_id, const std::string &device_uuid);

  // Takes back the token of a device whose pairing could not be kept.
  void withdraw_bearer_token(const std::string &device_uuid);

  // The token of an "Authorization" value: the text after "Bearer " (exact
  // case), or nothing for another scheme or an empty token.
  std::optional<std::string> bearer_token_of(const std::string &authorization);

  // An unexpired token issued for this client unique id to a device that is
  // still paired; a database that cannot be opened counts as no token. A
  // token of an earlier version, which recorded no device, admits nothing:
  // a client unique id cannot tell which device it went to, as every
  // install of the stock client sends the same one.
  bool bearer_token_valid(const std::string &uniqueid, const std::string &token);

}  // namespace pairhttp
