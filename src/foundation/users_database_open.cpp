#include "foundation/users_database_open.h"

#include "foundation/logging.h"

namespace config {

  std::string earlier_tokens_rebuilt(const std::string &path, std::int64_t tokens) {
    return "The users database " + path + " held " + std::to_string(tokens) +
           (tokens == 1 ? " bearer token of an earlier version, which recorded no device: it admits nothing by itself" :
                          " bearer tokens of an earlier version, which recorded no device: they admit nothing by "
                          "themselves") +
           ". Devices stay paired by their certificates; pair a device through its account again for a token of its own";
  }

  bool open_users_database(AuthDatabase &database, const std::string &path) {
    if (!database.open(path) || !database.ensure_schema()) {
      return false;
    }
    const auto &earlier = database.earlier_tokens();
    if (earlier.result == AuthDatabase::earlier_tokens_table::outcome::rebuilt && earlier.tokens > 0) {
      BOOST_LOG(warning_log) << earlier_tokens_rebuilt(path, earlier.tokens);
    }
    return true;
  }

}  // namespace config
