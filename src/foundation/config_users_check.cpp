#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/config_load.h"
#include "foundation/config_warnings.h"
#include "foundation/logging.h"
#include "foundation/users_database_open.h"

namespace config {

  namespace {
    // Said at the start, on standard output and in the log file, which
    // opens only later: a token of an earlier version recorded no device,
    // and which one it went to cannot be told.
    void report_earlier_tokens(const AuthDatabase::earlier_tokens_table &table) {
      using outcome = AuthDatabase::earlier_tokens_table::outcome;
      if (table.result == outcome::kept_as_it_was) {
        warn_of_setting("The users database " + auth.auth_db_path + " cannot be rebuilt for devices (" + table.reason +
                        "): its bearer tokens of an earlier version stay as they are and admit nothing by themselves. "
                        "It is rebuilt as soon as it can be written, with a warning then");
      }
      else if (table.result == outcome::rebuilt && table.tokens > 0) {
        warn_of_setting(earlier_tokens_rebuilt(auth.auth_db_path, table.tokens));
      }
    }
  }  // namespace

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
      report_earlier_tokens(database.earlier_tokens());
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
