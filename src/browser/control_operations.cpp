/*
 * Answers JSON requests against the shared control state: an operation returns a reply object,
 * refuses with ok false and a code, or throws for malformed input. command checks the envelope,
 * then sends login, health, https_status and clipboard to handlers that need no sign-in token; the
 * rest require one. A login passes through begin_sign_in, verify_password and finish_sign_in, and
 * its token later admits start, cancel and logout. start turns a login into a pending start with a
 * ticket and reserves the capture, which cancel gives back.
 */
#include "browser/control_operations.h"

#include "browser/bridge_records.h"
#include "browser/bridge_tokens.h"
#include "browser/capture_reservation.h"
#include "browser/clipboard_relay.h"
#include "browser/hosting_status.h"
#include "foundation/auth_database.h"
#include "foundation/config.h"
#include "foundation/password_hash.h"
#include "foundation/users_database_open.h"
#include "services/app_runner.h"
#include "stream/rtsp_stream.h"
#include "video/encoder_probe.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace browser {

  namespace {
    using namespace std::chrono_literals;
    using nlohmann::json;

    constexpr auto login_spacing = 500ms;
    constexpr auto login_window = 1s;
    // The sign-in and start replies spell these lifetimes again as the literals 900 and 15 in
    // expiresIn, so a change here has to be made there too.
    constexpr auto login_lifetime = 900s;
    constexpr auto ticket_lifetime = 15s;
    constexpr std::size_t status_text_limit = 512;

    constexpr std::array<std::string_view, 6> https_states {"detecting", "enrolling", "starting", "retrying", "ready", "error"};

    constexpr const char *no_common_profile =
      "No mutually supported browser video profile. Request a compatible 8-bit/H.264 stream or use the native client.";

    std::string text_member(const json &request, const char *name) {
      return request.value(name, std::string {});
    }

    json health(const control_state &state) {
      return {{"ok", true}, {"instance", state.instance_id}};
    }

    json https_status(const control_state &state, const json &request) {
      if (text_member(request, "instance") != state.instance_id) {
        throw std::invalid_argument("Wrong Host instance");
      }
      if (!tokens_equal(text_member(request, "status_token"), state.status_credential)) {
        throw std::invalid_argument("Invalid HTTPS status credential");
      }
      const auto &status = request.at("status");
      if (!status.is_object()) {
        throw std::invalid_argument("Invalid HTTPS state");
      }
      const auto state_text = status.at("state").get<std::string>();
      if (std::find(https_states.begin(), https_states.end(), state_text) == https_states.end()) {
        throw std::invalid_argument("Invalid HTTPS state");
      }
      json published {{"state", state_text}};
      // Only these four members are copied besides state; an absent one is published as an empty
      // string, and one that is not a string makes value throw. The limit counts bytes and is
      // inclusive: 512 pass, 513 throw.
      for (const char *name : {"message", "origin", "retry_at", "expires_at"}) {
        auto text = status.value(name, std::string {});
        if (text.size() > status_text_limit) {
          throw std::invalid_argument("HTTPS status too long");
        }
        published[name] = std::move(text);
      }
      publish_status(std::move(published));
      return {{"ok", true}};
    }

    // At most two password checks begin in any second, whoever asks, which
    // bounds the time bcrypt takes; and one account name is tried at most
    // every 500 ms besides, so that a caller repeating one name uses only
    // half of that.
    bool login_admitted(control_state &state, const std::string &account, steady_time now) {
      std::erase_if(state.next_account_login_at, [now](const auto &entry) { return entry.second <= now; });
      // The earliest stamp decides: with other names admitted at 0 ms and 300 ms, an attempt at
      // 900 ms is refused since 900 - 0 is under 1000, while one at 1000 ms passes and overwrites
      // the 0. A refused attempt stamps nothing, so it does not lengthen the wait.
      auto &oldest = *std::min_element(state.recent_logins.begin(), state.recent_logins.end());
      if (now - oldest < login_window || state.next_account_login_at.contains(account)) {
        return false;
      }
      oldest = now;
      state.next_account_login_at.emplace(account, now + login_spacing);
      return true;
    }

    // An account's new sign-in replaces its own oldest beyond its share, so
    // that one account signing in again and again never fills the table.
    bool make_room_for(control_state &state, const std::string &account) {
      auto oldest = state.logins.end();
      std::size_t own = 0;
      for (auto it = state.logins.begin(); it != state.logins.end(); ++it) {
        if (it->second.account == account) {
          ++own;
          if (oldest == state.logins.end() || it->second.expiry < oldest->second.expiry) {
            oldest = it;
          }
        }
      }
      // Erasing one of the account's own entries frees a place, so the table limit need not be
      // tested. logins_per_account has to be at least 1, since with no own entry oldest is still
      // end() and cannot be erased.
      if (own >= logins_per_account) {
        state.logins.erase(oldest);
        return true;
      }
      return state.logins.size() < login_table_limit;
    }

    void forget_expired_logins(control_state &state, steady_time now) {
      std::erase_if(state.logins, [now](const auto &entry) { return entry.second.expiry <= now; });
    }

    // The entry checks of every operation; its "op".
    std::string checked_op(const json &request) {
      if (!request.is_object()) {
        throw std::invalid_argument("Expected object");
      }
      auto op = request.at("op").get<std::string>();
      // The size is that of the compact form, so blanks in the received text do not count. A
      // clipboard request is exempt: its hex data alone may reach 2 * (56 + 1,048,576) = 2,097,264
      // characters, which still fits a record of 2,105,344 bytes.
      if (op != "clipboard" && compact_text(request).size() > command_size_limit) {
        throw std::invalid_argument("Browser command too large");
      }
      return op;
    }

    json cancel(control_state &state, const login &signin, const json &request) {
      const auto given = text_member(request, "ticket");
      if (!state.pending_start || !tokens_equal(given, state.ticket)) {
        return {{"ok", true}, {"released", true}};  // nothing is held for that ticket
      }
      if (state.pending_start->signin.account != signin.account) {
        return refusal(403, "The ticket belongs to another account");
      }
      if (state.session_attached) {
        // The session sees the flag, ends, and the accept loop drops the start.
        request_capture_release();
        return {{"ok", true}, {"released", false}};
      }
      // With no session attached there is none to act on a release request, so the capture is
      // freed here directly, once the pending start is gone.
      drop_pending_start(state);
      mark_capture_released();
      return {{"ok", true}, {"released", true}};
    }

    // Ids are compared as text, so 7 matches "7" but not "07". The result points into apps and
    // must not outlive that vector.
    const proc::app_entry *find_app(const std::vector<proc::app_entry> &apps, int app_id) {
      const auto id_text = std::to_string(app_id);
      for (const auto &entry : apps) {
        if (entry.id == id_text) {
          return &entry;
        }
      }
      return nullptr;
    }

    // The checks come first and leave state unchanged; only when all have passed are the pending
    // start, ticket and deadline written and the capture reserved.
    json start(control_state &state, const login &signin, const json &request, steady_time now) {
      auto settings = parse_stream_settings(request);
      const auto probe = video::encoder_probe_status();
      if (!negotiate_profile(settings, probe.hevc_mode, probe.av1_mode)) {
        auto reply = refusal(415, no_common_profile);
        reply["supportedProfiles"] = supported_profile_list(probe.hevc_mode, probe.av1_mode);
        return reply;
      }
      // Only tried, not waited for: a probe in progress gives 409 at once. The lock is kept to the
      // end of the function, so no other holder of it can run between the session check and the
      // reservation.
      const auto probe_lock = video::try_lock_encoder_probe();
      // The session count includes a held reservation, so a second start
      // while a ticket is pending or a browser stream runs stops here.
      if (!probe_lock.owns_lock() || rtsp_stream::session_count() != 0 || rtsp_stream::launch_session_pending()) {
        return refusal(409, "Host already has an active or starting client");
      }
      const auto apps = proc::app_entries();
      if (!find_app(apps, settings.app)) {
        throw std::invalid_argument("Unknown application");
      }
      const int running = app_is_running();
      if (running != 0 && running != settings.app) {
        auto refused = refusal(409, "Another application is running; resume that application first");
        // The page names the application that starting again resumes.
        if (const auto *entry = find_app(apps, running)) {
          refused["runningApp"] = entry->name;
        }
        return refused;
      }
      // A limit of 0 means no cap. With a limit of 20000, a request for 50000 is lowered to 20000
      // instead of refused, and the reply reports the lowered value.
      if (config::video.max_bitrate > 0 && settings.bitrate > config::video.max_bitrate) {
        settings.bitrate = config::video.max_bitrate;
      }
      // Drawn before any state is written, because random_hex_token can throw and must not leave a
      // pending start without its ticket.
      auto ticket = random_hex_token();
      state.pending_start = pending_start_t {settings, signin};
      state.ticket = std::move(ticket);
      state.ticket_deadline = now + ticket_lifetime;
      reserve_capture();
      return {
        {"ok", true},
        {"ticket", state.ticket},
        {"expiresIn", 15},
        {"bitrate", settings.bitrate},
        {"videoProfile", settings.video_profile},
        {"bitDepth", settings.bit_depth},
        {"presentation", "sdr"},
      };
    }

    json sign_in(control_state &state, const json &request) {
      auto begun = begin_sign_in(state, request);
      if (auto *refused = std::get_if<json>(&begun)) {
        return std::move(*refused);
      }
      const auto &check = std::get<password_check>(begun);
      return finish_sign_in(state, check.account, verify_password(check));
    }

    json token_operation(control_state &state, const std::string &op, const json &request) {
      const auto now = std::chrono::steady_clock::now();
      forget_expired_logins(state, now);
      const auto token = text_member(request, "token");
      const login *signin = find_valid_login(state, token, now);
      if (!signin) {
        return refusal(401, "Sign in again");
      }
      if (op == "logout") {
        // Erasing the entry leaves signin dangling, so nothing may use it after this.
        state.logins.erase(token);
        return {{"ok", true}};
      }
      if (op == "cancel") {
        return cancel(state, *signin, request);
      }
      if (op == "start") {
        // A copy: "start" keeps it with the pending start.
        return start(state, login {*signin}, request, now);
      }
      throw std::invalid_argument("Unknown browser operation");
    }
  }  // namespace

  json refusal(int code, const char *error) {
    return {{"ok", false}, {"error", error}, {"code", code}};
  }

  // Compares the hash kept at sign-in with the one stored now, so replacing the stored hash or
  // removing the account ends the login at its next use. A database that cannot be opened counts
  // as not valid.
  bool login_still_valid(const login &signin) {
    AuthDatabase database;
    if (!config::open_users_database(database, config::auth.auth_db_path)) {
      return false;
    }
    const auto hash = database.password_hash_of(signin.account);
    return hash && tokens_equal(*hash, signin.password_hash);
  }

  // Tests expiry itself, for callers that have not swept the table; a login is already over at the
  // exact instant of its expiry. The pointer refers into state.logins and must not be used once
  // that entry is erased.
  const login *find_valid_login(const control_state &state, const std::string &token, steady_time now) {
    const auto found = state.logins.find(token);
    if (found == state.logins.end() || now >= found->second.expiry || !login_still_valid(found->second)) {
      return nullptr;
    }
    return &found->second;
  }

  // First of three steps: this one and finish_sign_in touch state, while verify_password does not
  // and so can run on another thread during the slow bcrypt check. The result is either the
  // refusal or the credentials to verify.
  std::variant<json, password_check> begin_sign_in(control_state &state, const json &request) {
    checked_op(request);
    // A malformed attempt is refused before it takes a place among the password checks.
    auto account = request.at("username").get<std::string>();
    auto password = request.at("password").get<std::string>();
    if (account.empty() || account.size() > 128 || password.empty() || password.size() > 1024) {
      throw std::invalid_argument("Invalid credentials");
    }
    if (!login_admitted(state, account, std::chrono::steady_clock::now())) {
      return refusal(429, sign_in_wait_text);
    }
    return password_check {std::move(account), std::move(password)};
  }

  // An unknown account and a wrong password both give nullopt, and with it the same 401 text,
  // while an unavailable database throws. On success the hash that matched is returned for
  // finish_sign_in to keep.
  std::optional<std::string> verify_password(const password_check &check) {
    AuthDatabase database;
    if (!config::open_users_database(database, config::auth.auth_db_path)) {
      throw std::runtime_error("Account database unavailable");
    }
    auto hash = database.password_hash_of(check.account);
    if (!hash || !bcrypt_verify(check.password, *hash)) {
      return std::nullopt;
    }
    return hash;
  }

  json finish_sign_in(control_state &state, const std::string &account, const std::optional<std::string> &hash) {
    if (!hash) {
      return refusal(401, "Invalid username or password");
    }
    const auto now = std::chrono::steady_clock::now();
    forget_expired_logins(state, now);
    if (!make_room_for(state, account)) {
      return refusal(429, "Too many browser logins");
    }
    const auto token = random_hex_token();
    // The kept hash is the one the password was checked against, not a fresh read: a password
    // changed between the two steps therefore makes this login fail at its first use.
    state.logins.insert_or_assign(token, login {account, *hash, now + login_lifetime});
    AuthDatabase database;
    if (config::open_users_database(database, config::auth.auth_db_path)) {
      database.record_login(account);
    }

    const auto probe_lock = video::try_lock_encoder_probe();
    if (!probe_lock.owns_lock()) {
      return refusal(409, "Host is preparing capture");
    }
    auto apps = json::array();
    for (const auto &entry : proc::app_entries()) {
      apps.push_back({{"id", entry.id}, {"name", entry.name}});
    }
    const auto probe = video::encoder_probe_status();
    return {
      {"ok", true},
      {"token", token},
      {"expiresIn", 900},
      {"apps", std::move(apps)},
      {"audio", config::audio.stream_audio},
      {"profileNegotiation", 1},
      {"videoProfiles", supported_profile_list(probe.hevc_mode, probe.av1_mode)},
    };
  }

  // No exception is caught here, so malformed requests, unknown operations and a failed random
  // generator reach the caller as throws.
  json command(control_state &state, const json &request) {
    const auto op = checked_op(request);
    if (op == "login") {
      return sign_in(state, request);
    }
    if (op == "health") {
      return health(state);
    }
    if (op == "https_status") {
      return https_status(state, request);
    }
    if (op == "clipboard") {
      return relay_clipboard(state, request);
    }
    return token_operation(state, op, request);
  }

}  // namespace browser
