#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/config_load.h"
#include "foundation/logging.h"

namespace config {

  int check_users_database() {
    if (auth.auth_method != "password" && auth.auth_method != "both") {
      return 0;
    }
    try {
      AuthDatabase database;
      if (!database.open(auth.auth_db_path)) {
        BOOST_LOG(fatal_log) << "Failed to open auth DB at: " << auth.auth_db_path << ": " << database.failure();
        return -1;
      }
      if (!database.ensure_schema()) {
        BOOST_LOG(fatal_log) << "Failed to initialize auth DB schema at: " << auth.auth_db_path << ": " << database.failure();
        return -1;
      }
      if (database.list_usernames().empty()) {
        if (auth.auth_method == "password") {
          BOOST_LOG(fatal_log) << "Auth method 'password' requires users but none exist. Start with auth_method=both, "
                                  "add an account on the web UI's Users page, then switch to password; see the section "
                                  "\"First run\" of README.md";
          return -1;
        }
        BOOST_LOG(warning_log) << "Auth method 'both' enabled but no users exist yet. PIN pairing remains available; add "
                                  "accounts on the web UI's Users page; see the section \"First run\" of README.md";
      }
    } catch (...) {
      BOOST_LOG(fatal_log) << "Unexpected error while checking auth DB.";
      return -1;
    }
    return 0;
  }

}  // namespace config
