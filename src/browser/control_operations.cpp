#include "browser/control_operations.h"

#include "browser/bridge_records.h"
#include "browser/bridge_tokens.h"
#include "browser/capture_reservation.h"
#include "browser/clipboard_relay.h"
#include "browser/hosting_status.h"
#include "confighttp/auth_database.h"
#include "confighttp/password_hash.h"
#include "foundation/config.h"
#include "services/app_runner.h"
#include "stream/rtsp_stream.h"
#include "video/encoder_probe.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace browser {

  namespace {
    using namespace std::chrono_literals;
    using nlohmann::json;

    constexpr auto login_spacing = 500ms;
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

    // One spacing per account name: a caller who tries every 500 ms can hold
    // back only the names it tries, not everyone's sign-in.
    bool login_admitted(control_state &state, const std::string &account, steady_time now) {
      std::erase_if(state.next_login_at, [now](const auto &entry) { return entry.second <= now; });
      if (state.next_login_at.contains(account)) {
        return false;
      }
      state.next_login_at.emplace(account, now + login_spacing);
      return true;
    }

    json sign_in(control_state &state, const json &request, steady_time now) {
      const auto account = request.at("username").get<std::string>();
      if (!login_admitted(state, account, now)) {
        return refusal(429, "Please wait before signing in again");
      }
      const auto password = request.at("password").get<std::string>();
      if (account.empty() || account.size() > 128 || password.empty() || password.size() > 1024) {
        throw std::invalid_argument("Invalid credentials");
      }
      AuthDatabase database;
      if (!database.open(config::auth.auth_db_path)) {
        throw std::runtime_error("Account database unavailable");
      }
      const auto hash = database.password_hash_of(account);
      if (!hash || !bcrypt_verify(password, *hash)) {
        return refusal(401, "Invalid username or password");
      }
      if (state.logins.size() >= login_table_limit) {
        return refusal(429, "Too many browser logins");
      }
      const auto token = random_hex_token();
      state.logins.insert_or_assign(token, login {account, *hash, now + login_lifetime});
      database.record_login(account);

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
      drop_pending_start(state);
      mark_capture_released();
      return {{"ok", true}, {"released", true}};
    }

    const proc::app_entry *find_app(const std::vector<proc::app_entry> &apps, int app_id) {
      const auto id_text = std::to_string(app_id);
      for (const auto &entry : apps) {
        if (entry.id == id_text) {
          return &entry;
        }
      }
      return nullptr;
    }

    json start(control_state &state, const login &signin, const json &request, steady_time now) {
      auto settings = parse_stream_settings(request);
      const auto probe = video::encoder_probe_status();
      if (!negotiate_profile(settings, probe.hevc_mode, probe.av1_mode)) {
        auto reply = refusal(415, no_common_profile);
        reply["supportedProfiles"] = supported_profile_list(probe.hevc_mode, probe.av1_mode);
        return reply;
      }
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
        return refusal(409, "Another application is running; resume that application first");
      }
      if (config::video.max_bitrate > 0 && settings.bitrate > config::video.max_bitrate) {
        settings.bitrate = config::video.max_bitrate;
      }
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

    json token_operation(control_state &state, const std::string &op, const json &request) {
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(state.logins, [now](const auto &entry) { return entry.second.expiry <= now; });
      if (op == "login") {
        return sign_in(state, request, now);
      }
      const auto token = text_member(request, "token");
      const login *signin = find_valid_login(state, token, now);
      if (!signin) {
        return refusal(401, "Sign in again");
      }
      if (op == "logout") {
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

  bool login_still_valid(const login &signin) {
    AuthDatabase database;
    if (!database.open(config::auth.auth_db_path)) {
      return false;
    }
    const auto hash = database.password_hash_of(signin.account);
    return hash && tokens_equal(*hash, signin.password_hash);
  }

  const login *find_valid_login(const control_state &state, const std::string &token, steady_time now) {
    const auto found = state.logins.find(token);
    if (found == state.logins.end() || now >= found->second.expiry || !login_still_valid(found->second)) {
      return nullptr;
    }
    return &found->second;
  }

  json command(control_state &state, const json &request) {
    if (!request.is_object()) {
      throw std::invalid_argument("Expected object");
    }
    const auto op = request.at("op").get<std::string>();
    if (op != "clipboard" && compact_text(request).size() > command_size_limit) {
      throw std::invalid_argument("Browser command too large");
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
