#pragma once
// What the gateway learns from the host's answers to "/api": the sign-in
// tokens it granted (which "/files" asks for) and the browser addresses
// that keep giving wrong passwords. Ten wrong passwords or malformed
// sign-ins from one address (an IPv6 one by its /64) within a minute lock
// that address, not the account, out of signing in for a minute, as the
// web UI does with its own login.

#include "main/gateway.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quillmere {

  // A "login" from an address that is locked out: refused without asking the host.
  bool sign_in_locked_out(gateway &g, const std::string &address, const nlohmann::json &request);

  // The host answered `request` from `address` with `reply` (its bytes).
  void learn_from_reply(gateway &g, const std::string &address, const nlohmann::json &request, std::string_view reply);

}  // namespace quillmere
