#include "pairing/account_deletion.h"
#include "pairing/pairing_session.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace pairhttp {

  namespace {

    // `devices_state` says what became of the account's devices.
    std::runtime_error not_deleted(const std::string &user_name, std::string_view devices_state,
                                   const std::string &reason) {
      return std::runtime_error("Failed to delete the account " + user_name + std::string(devices_state) +
                                config::auth.auth_db_path + ": " + reason);
    }

    constexpr std::string_view nothing_unpaired = "; nothing was unpaired. ";

    void drop_pairings_of(std::int64_t user_id) {
      std::erase_if(pairing_sessions(), [&](const auto &entry) {
        if (entry.second.account_user_id != user_id) {
          return false;
        }
        BOOST_LOG(info_log) << "Pairing of [" << logging::clip_peer_text(entry.first) << "] dropped: its account was deleted";
        return true;
      });
    }

    std::string labels(const std::vector<paired_device> &devices) {
      std::string text;
      for (const auto &device : devices) {
        text += (text.empty() ? "" : ", ") + device_label(device);
      }
      return text;
    }

    void log_deletion(const std::string &user_name, const account_devices &devices) {
      const auto &unpaired = devices.unpaired;
      BOOST_LOG(info_log) << "Deleted the account " << user_name << "; unpaired "
                          << (unpaired.empty()      ? std::string("no device") :
                              unpaired.size() == 1 ? "its device " + labels(unpaired) :
                                                     "its devices " + labels(unpaired));
      if (!devices.left_paired.empty()) {
        BOOST_LOG(warning_log) << "The account " << user_name
                               << " had a bearer token from before devices were recorded, for a unique id that these "
                                  "paired devices share: "
                               << labels(devices.left_paired)
                               << ". None of them was unpaired: unpair the account's device on the clients page";
      }
    }

  }  // namespace

  std::optional<account_devices> delete_account(AuthDatabase &database, const std::string &user_name) {
    // Held throughout: the last phase of a pairing runs under it, so none
    // through this account stores its token and adds its device meanwhile.
    std::lock_guard sessions(pairing_sessions_mutex());
    // The account is deleted in a transaction committed once its devices
    // are unpaired: a database that cannot take the deletion unpairs
    // nothing, and an unpairing that cannot be saved keeps the account.
    AuthDatabase::write_transaction deletion(database);
    if (!deletion.begun()) {
      throw not_deleted(user_name, nothing_unpaired, database.failure());
    }
    auto user_id = database.find_user_id(user_name);
    if (!user_id) {
      return std::nullopt;
    }
    std::vector<std::string> device_uuids;
    std::vector<std::string> unbound_uniqueids;
    for (const auto &token : database.token_devices_of(user_name)) {
      if (token.device_uuid) {
        device_uuids.push_back(*token.device_uuid);
      }
      else {
        unbound_uniqueids.push_back(token.device_id);
      }
    }
    if (!database.delete_user(user_name)) {
      throw not_deleted(user_name, nothing_unpaired, database.failure());
    }
    // A deleted account whose devices stayed paired could not be deleted
    // again: the owner tries again instead.
    auto devices = unpair_account_devices(device_uuids, unbound_uniqueids);
    drop_pairings_of(*user_id);
    if (!deletion.commit()) {
      throw not_deleted(user_name, ", whose devices were unpaired: ", database.failure());
    }
    log_deletion(user_name, devices);
    return devices;
  }

}  // namespace pairhttp
