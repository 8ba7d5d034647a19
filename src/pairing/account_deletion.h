#pragma once
// Deleting a streaming account takes along what belongs to it: the devices
// that paired through it and its pairings under way. No pairing through
// the account completes meanwhile.

#include "pairing/paired_devices.h"

#include "foundation/auth_database.h"

#include <optional>
#include <string>

namespace pairhttp {

  // What the deletion did to the account's devices; nothing when no account
  // has that name. Throws std::runtime_error, with the account kept and
  // nothing unpaired, when the users database cannot take the deletion
  // (naming the file and SQLite's reason) or, as unpair_device does, when
  // the unpairing cannot be saved (a state file that cannot be read among
  // the reasons).
  std::optional<account_devices> delete_account(AuthDatabase &database, const std::string &user_name);

}  // namespace pairhttp
