/*
 * Issues, withdraws and checks the bearer tokens of devices paired through an account. Each
 * operation that needs the users database opens it for that call alone, so no handle is shared
 * between callers. Issuing stores a SHA-256 digest and returns the plain token once; checking
 * hashes what the client sent and looks that digest up together with the client's unique id. A
 * match still admits nobody unless the device recorded with the token is paired at that moment.
 */
#include "pairing/bearer_tokens.h"
#include "pairing/paired_devices.h"

#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/crypto_digest.h"
#include "foundation/crypto_random.h"
#include "foundation/expiry_timestamp.h"
#include "foundation/logging.h"
#include "foundation/users_database_open.h"

namespace pairhttp {

  namespace {
    constexpr std::string_view bearer_prefix = "Bearer ";

    std::optional<AuthDatabase> open_users_database() {
      AuthDatabase database;
      if (!config::open_users_database(database, config::auth.auth_db_path)) {
        return std::nullopt;
      }
      return database;
    }
  }  // namespace

  issued_token issue_bearer_token(const std::string &uniqueid, std::int64_t user_id, const std::string &device_uuid) {
    auto token = crypto::random_uppercase_hex_token();
    auto expiry = crypto::expiry_timestamp_utc(config::auth.token_lifetime_days);
    auto database = open_users_database();
    if (!database) {
      BOOST_LOG(warning_log) << "Failed to open auth DB for bearer token issuance";
      return {issued_token::outcome::not_stored, {}};
    }
    // Checked before storing, so that a deleted account gets its own outcome, apart from a failed
    // write.
    if (!database->user_exists(user_id)) {
      BOOST_LOG(warning_log) << "Account pairing of device_id=" << logging::clip_peer_text(uniqueid)
                             << " refused: the account user_id=" << user_id << " no longer exists";
      return {issued_token::outcome::account_gone, {}};
    }
    // A token whose digest was not stored would never be accepted.
    if (!database->store_pairing_token(uniqueid, user_id, crypto::sha256_hex(token), expiry, device_uuid)) {
      BOOST_LOG(warning_log) << "Failed to store bearer token for user_id=" << user_id << " device_id=" << logging::clip_peer_text(uniqueid);
      return {issued_token::outcome::not_stored, {}};
    }
    BOOST_LOG(info_log) << "Issued bearer token for user_id=" << user_id << " device_id=" << logging::clip_peer_text(uniqueid)
                        << " expires=" << (expiry.empty() ? "never" : expiry);
    return {issued_token::outcome::issued, token};
  }

  void withdraw_bearer_token(const std::string &device_uuid) {
    auto database = open_users_database();
    if (!database || !database->withdraw_device_tokens(device_uuid)) {
      BOOST_LOG(warning_log) << "Couldn't withdraw the bearer token of the device " << device_uuid
                             << "; it admits nothing, as that device is not paired";
    }
  }

  // "Bearer 1A2B" gives "1A2B": the prefix is 7 characters long, so a value of exactly 7 has no
  // token after it.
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
    // A failed open becomes the same empty owner as an unknown token, so both end in a refusal.
    auto owner = database ? database->find_token_user(uniqueid, crypto::sha256_hex(token)) : std::nullopt;
    // A token recorded without a device fails here before device_is_paired is asked.
    return owner && owner->device_uuid && device_is_paired(*owner->device_uuid);
  }

}  // namespace pairhttp
