#include "confighttp/accounts_api.h"
#include "confighttp/access_gate.h"

#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/users_database_open.h"
#include "pairing/account_deletion.h"
#include "pairing/paired_devices.h"
#include "services/app_runner.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace confighttp {

  namespace {
    constexpr int account_hash_cost = 12;
    // bcrypt reads no further: a longer password would match on its prefix.
    constexpr std::size_t max_password_bytes = 72;

    // Runs `use` on the users database, opened for this request; a file that
    // cannot be opened or given its tables is answered "Auth DB error" with
    // the file and SQLite's reason, which the log gets too.
    template <class Use>
    void with_users_database(const response_ptr &response, const request_ptr &request, Use use) {
      AuthDatabase database;
      if (!config::open_users_database(database, config::auth.auth_db_path)) {
        const auto refusal = "Auth DB error: " + config::auth.auth_db_path + ": " + database.failure();
        BOOST_LOG(error_log) << refusal;
        reply_bad_request(response, request, refusal);
        return;
      }
      use(database);
    }

    // The characters the deletion route takes: a name outside them could be
    // added but never deleted again.
    bool deletable_name(const std::string &name) {
      return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
      });
    }
  }  // namespace

  void getClients(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    reply_json(response, {{"named_certs", pairhttp::list_paired_devices()}, {"status", true}});
  }

  void unpairClient(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    try {
      auto body = nlohmann::json::parse(request->content);
      reply_json(response, {{"status", pairhttp::unpair_device(body_text(body, "uuid"))}});
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "Unpair: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

  void unpairAllClients(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    try {
      pairhttp::unpair_all_devices();
    }
    catch (const std::exception &error) {
      // Nothing was unpaired, so whatever runs stays.
      BOOST_LOG(warning_log) << "Unpair: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
      return;
    }
    stop_app();
    reply_json(response, {{"status", true}});
  }

  void getUsers(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    try {
      with_users_database(response, request, [&](AuthDatabase &database) {
        reply_json(response, {{"status", true}, {"users", database.list_usernames()}});
      });
    }
    catch (const std::exception &) {
      reply_bad_request(response, request, "Unexpected error");
    }
  }

  void addUser(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    try {
      auto body = nlohmann::json::parse(request->content);
      auto name = body_text(body, "username");
      auto password = body_text(body, "password");
      if (name.empty() || password.empty()) {
        reply_bad_request(response, request, "Username and password are required");
        return;
      }
      if (!deletable_name(name)) {
        reply_bad_request(response, request, "Username may hold only letters, digits, '_', '.' and '-'");
        return;
      }
      const auto minimum = static_cast<std::size_t>(std::max(config::auth.password_min_length, 6));
      if (password.size() < minimum) {
        reply_bad_request(response, request, "Password too short (min " + std::to_string(minimum) + ")");
        return;
      }
      if (password.size() > max_password_bytes) {
        reply_bad_request(response, request, "Password too long (max 72 bytes)");
        return;
      }
      with_users_database(response, request, [&](AuthDatabase &database) {
        if (database.add_user(name, password, account_hash_cost)) {
          reply_json(response, {{"status", true}});
        }
        else {
          reply_bad_request(response, request, "Failed to add user (already exists?)");
        }
      });
    }
    catch (const std::exception &error) {
      reply_bad_request(response, request, error.what());
    }
  }

  void deleteUser(response_ptr response, request_ptr request) {
    if (!admit_request(response, request)) {
      return;
    }
    try {
      with_users_database(response, request, [&](AuthDatabase &database) {
        auto devices = pairhttp::delete_account(database, request->route_match[1].str());
        if (!devices) {
          reply_bad_request(response, request, "Failed to delete user (not found?)");
          return;
        }
        reply_json(response, {{"status", true},
                              {"unpaired", pairhttp::devices_json(devices->unpaired)},
                              {"left_paired", pairhttp::devices_json(devices->left_paired)}});
      });
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "Delete user: " << error.what();
      reply_bad_request(response, request, error.what());
    }
  }

}  // namespace confighttp
