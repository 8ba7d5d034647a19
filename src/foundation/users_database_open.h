#pragma once
// The users database as the host opens it for a request or a check: with
// its tables, and a word in the log when that rebuilds a tokens table of an
// earlier version.

#include "foundation/auth_database.h"

#include <cstdint>
#include <string>

namespace config {

  // The warning of a rebuilt tokens table of an earlier version that held
  // `tokens` rows (more than none): what they admit now, and how a device
  // gets a token of its own.
  std::string earlier_tokens_rebuilt(const std::string &path, std::int64_t tokens);

  // AuthDatabase::open and ensure_schema on the file at `path`; false as
  // they are, failure() telling why. A tokens table of an earlier version
  // that this rebuilds, such as one in a file that could not be written at
  // the start and can be now, is told of in the warning above.
  bool open_users_database(AuthDatabase &database, const std::string &path);

}  // namespace config
