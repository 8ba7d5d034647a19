#pragma once
// The bridge's short request-and-reply exchanges: the gateway's liveness
// probe and HTTPS report, browser sign-in and sign-out against the users
// database, the start of one browser stream with its ticket and its
// cancellation, and the relay of one clipboard envelope.
//
// A refusal is a reply ({"ok": false, "code", and mostly "error"}); a
// request that cannot be processed raises instead, and the caller answers
// with its fixed reply, never with the raised text.

#include "browser/control_state.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace browser {

  inline constexpr std::size_t command_size_limit = 8192;
  inline constexpr const char *sign_in_wait_text = "Please wait before signing in again";

  // Every operation but "clipboard" runs on the accept thread; "clipboard"
  // runs on a connection thread of its own and touches only the clipboard
  // fields, under their mutex.
  nlohmann::json command(control_state &state, const nlohmann::json &request);

  // "login" in three steps, so that the slow password check can run off the
  // accept thread; command() runs them one after the other.
  struct password_check {
    std::string account;
    std::string password;
  };
  // On the accept thread: the entry checks and the sign-in spacing. The
  // refusal when the attempt is not admitted, else the check to make.
  // Raises as command() does.
  std::variant<nlohmann::json, password_check> begin_sign_in(control_state &state, const nlohmann::json &request);
  // On any thread: the account's stored hash when the password matches it.
  // Reads the users database, opened as for every request
  // (config::open_users_database); raises "Account database unavailable".
  std::optional<std::string> verify_password(const password_check &check);
  // On the accept thread again: the sign-in table and the reply.
  nlohmann::json finish_sign_in(control_state &state, const std::string &account, const std::optional<std::string> &hash);

  // The account still exists with the password hash it signed in with. A
  // users database that does not open (config::open_users_database) counts
  // as false.
  bool login_still_valid(const login &signin);

  // The sign-in of `token` when it exists, has not expired by `now` and is
  // still valid; null otherwise. Expired entries are not erased here.
  const login *find_valid_login(const control_state &state, const std::string &token, steady_time now);

  nlohmann::json refusal(int code, const char *error);

}  // namespace browser
