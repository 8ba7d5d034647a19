#include "confighttp/credentials_api.h"
#include "confighttp/access_gate.h"

#include "foundation/config.h"
#include "foundation/crypto_digest.h"
#include "foundation/logging.h"
#include "foundation/web_credentials.h"
#include "pairing/paired_devices.h"
#include "pairing/pairing_handshake.h"

#include <nlohmann/json.hpp>

#include <string>

namespace confighttp {

  namespace {
    // A request error that is answered with its own text.
    struct refusal {
      std::string message;
    };

    struct saved_login {
      std::string username = web_credentials::username;
      std::string password_hash = web_credentials::password_hash;
      std::string salt = web_credentials::salt;

      void restore() const {
        web_credentials::username = username;
        web_credentials::password_hash = password_hash;
        web_credentials::salt = salt;
      }
    };

    // Stores the new login and makes it the one in force, but only once the
    // file reads back as exactly that login; otherwise the old one stays.
    void replace_login(const std::string &user_name, const std::string &password) {
      const saved_login old;
      const auto &path = config::host.credentials_file;
      std::string not_saved;
      if (store_web_credentials(path, user_name, password, &not_saved) != 0) {
        BOOST_LOG(warning_log) << "SavePassword: the new credentials were not saved: " << not_saved;
        throw refusal {"Failed to save the new credentials: " + not_saved};
      }
      const bool read_back = load_web_credentials(path) == 0 && web_credentials::username == user_name &&
                             web_credentials::password_hash == crypto::sha256_hex(password + web_credentials::salt);
      if (!read_back) {
        old.restore();
        throw refusal {"Failed to save the new credentials"};
      }
      mark_web_credentials_configured();
    }

    void change_login(const request_ptr &request, const nlohmann::json &body) {
      auto current_username = body_text(body, "currentUsername");
      auto new_username = body_text(body, "newUsername");
      auto current_password = body_text(body, "currentPassword");
      auto new_password = body_text(body, "newPassword");
      auto confirm_password = body_text(body, "confirmNewPassword");

      if (new_username.empty()) {
        new_username = current_username;
      }
      if (new_username.empty()) {
        throw refusal {"Invalid Username"};
      }
      if (auto problem = web_login_name_problem(new_username)) {
        throw refusal {*problem};
      }
      if (!web_credentials::username.empty()) {
        // A wrong current password is one more guess of this address.
        const auto address = peer_address_text(*request);
        if (!web_login_matches(current_username, current_password)) {
          note_web_login_failure(address);
          throw refusal {"Invalid Current Credentials"};
        }
        note_web_login_success(address);
      }
      if (new_password.empty() || new_password != confirm_password) {
        throw refusal {"Password Mismatch"};
      }
      if (auto problem = web_password_problem(new_password)) {
        throw refusal {*problem};
      }
      replace_login(new_username, new_password);
    }
  }  // namespace

  void savePassword(response_ptr response, request_ptr request) {
    if (!check_web_origin(response, request) || !require_content_type(response, request, "application/json")) {
      return;
    }
    // A state file put back while the host runs counts before it is
    // changed, its login first: the welcome form must not replace that.
    pairhttp::take_in_state_file();
    take_in_stored_web_credentials();
    // Without a login yet, this is where the first one is made. With one,
    // the current password is checked again below: only that clears the
    // address's failed logins.
    if (!web_credentials::username.empty() && !check_web_access(response, request, false)) {
      return;
    }
    log_web_request(*request);
    try {
      change_login(request, nlohmann::json::parse(request->content));
      reply_json(response, {{"status", true}});
    }
    catch (const refusal &refused) {
      reply_bad_request(response, request, refused.message);
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "SavePassword: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

  void savePin(response_ptr response, request_ptr request) {
    if (!admit_json_request(response, request)) {
      return;
    }
    if (!pairhttp::pin_pairing_allowed()) {
      reply_bad_request(response, request, pairhttp::pin_pairing_disabled_text);
      return;
    }
    try {
      auto body = nlohmann::json::parse(request->content);
      auto pin = body_text(body, "pin");
      auto name = body_text(body, "name");
      const int value = std::stoi(pin);
      if (value < 0 || value > 9999) {
        reply_bad_request(response, request, "PIN must be between 0000 and 9999");
        return;
      }
      reply_json(response, {{"status", pairhttp::submit_pairing_pin(pin, name)}});
    }
    catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "SavePin: " << logging::clip_peer_text(error.what());
      reply_bad_request(response, request, error.what());
    }
  }

}  // namespace confighttp
