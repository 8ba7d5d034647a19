#include "pairing/bearer_tokens.h"

#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/crypto_digest.h"
#include "foundation/crypto_random.h"
#include "foundation/expiry_timestamp.h"
#include "foundation/logging.h"

namespace pairhttp {

  namespace {
    constexpr std::string_view bearer_prefix = "Bearer ";

    std::optional<AuthDatabase> open_users_database() {
      AuthDatabase database;
      if (!database.open(config::auth.auth_db_path) || !database.ensure_schema()) {
        return std::nullopt;
      }
      return database;
    }
  }  // namespace

  std::optional<std::string> issue_bearer_token(const std::string &uniqueid, std::int64_t user_id) {
    auto token = crypto::random_uppercase_hex_token();
    auto expiry = crypto::expiry_timestamp_utc(config::auth.token_lifetime_days);
    auto database = open_users_database();
    if (!database) {
      BOOST_LOG(warning_log) << "Failed to open auth DB for bearer token issuance";
      return std::nullopt;
    }
    // A token whose digest was not stored would never be accepted.
    if (!database->store_pairing_token(uniqueid, user_id, crypto::sha256_hex(token), expiry)) {
      BOOST_LOG(warning_log) << "Failed to store bearer token for user_id=" << user_id << " device_id=" << logging::clip_peer_text(uniqueid);
      return std::nullopt;
    }
    BOOST_LOG(info_log) << "Issued bearer token for user_id=" << user_id << " device_id=" << logging::clip_peer_text(uniqueid)
                        << " expires=" << (expiry.empty() ? "never" : expiry);
    return token;
  }

  std::optional<std::string> bearer_token_of(const std::string &authorization) {
    if (!authorization.starts_with(bearer_prefix) || authorization.size() == bearer_prefix.size()) {
      return std::nullopt;
    }
    return authorization.substr(bearer_prefix.size());
  }

  bool bearer_token_valid(const std::string &uniqueid, const std::string &token) {
    if (token.empty()) {
      return false;
    }
    auto database = open_users_database();
    return database && database->find_token_user(uniqueid, crypto::sha256_hex(token)).has_value();
  }

}  // namespace pairhttp
