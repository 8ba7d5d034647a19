/*
 * Answers display-matching requests from a fresh query of the X11 state, keeping no display state
 * between calls. A client first gets a description with device_id and revision, then sends both
 * back with the mode it wants. That request passes the identity, mode, lock, revision and
 * ownership checks in this order before the display is touched. A failed check throws refused,
 * which apply_matching_request turns into a reply. Describing and applying both need the encoder
 * probe lock and refuse at once when it is taken.
 */
#include "display/display_matching.h"

#include "display/display_session.h"
#include "display/x11_mode_control.h"
#include "video/encoder_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace host_display {

  namespace {
    constexpr const char *invalid_request_text = "Invalid display-matching request. No alternative display will be selected.";
    constexpr const char *identity_text = "The selected Host identity changed. Reconnect before changing its display.";
    constexpr const char *not_integers_text = "Display mode dimensions and refresh rate must be integers.";
    constexpr const char *unsupported_mode_text = "Automatic matching requires a supported display mode at 60 Hz.";
    constexpr const char *preparing_capture_text = "The Host is preparing capture. Try again shortly.";
    constexpr const char *capture_busy_text = "Capture or GPU preparation is busy. Try again shortly.";
    constexpr const char *changed_text = "The selected display or its modes changed. Check the display again.";
    constexpr const char *not_listed_text = "This display does not support the requested resolution at 60 Hz.";
    constexpr const char *owned_text = "Another stream, pending connection or VM owns capture. Its display will not be changed.";
    constexpr const char *unconfirmed_text = "The requested mode could not be verified. Check the Host display settings manually.";

    std::mutex stream_activity_mutex;
    std::function<bool()> installed_stream_activity_check;

    // Calls a copy outside the mutex, so a check that is slow or takes locks of its own does not
    // hold up set_stream_activity_check. With no check installed the answer is false.
    bool stream_active() {
      std::function<bool()> check;
      {
        std::lock_guard lock {stream_activity_mutex};
        check = installed_stream_activity_check;
      }
      return check && check();
    }

    // A refusal found while checking the request; turned into its reply.
    struct refused {
      const char *code;
      std::string message;
    };

    // "protocol" counts as 1 when its number, truncated towards zero, is 1
    // (true reads as 1). Compared at full width, so no huge value wraps onto 1.
    bool protocol_is_one(const nlohmann::json &protocol) {
      if (protocol.is_boolean()) {
        return protocol.get<bool>();
      }
      // is_number_integer is true for unsigned numbers as well, so the unsigned case has to come
      // first.
      if (protocol.is_number_unsigned()) {
        return protocol.get<std::uint64_t>() == 1;
      }
      if (protocol.is_number_integer()) {
        return protocol.get<std::int64_t>() == 1;
      }
      if (protocol.is_number_float()) {
        // 1.9 truncates to 1 and passes; 0.9 truncates to 0 and does not.
        return std::trunc(protocol.get<double>()) == 1.0;
      }
      throw refused {"invalid_request", invalid_request_text};
    }

    // An integer JSON number, saturated into 64 bits.
    std::int64_t integer_value(const nlohmann::json &number) {
      if (number.is_number_unsigned()) {
        // 18446744073709551615 becomes INT64_MAX instead of wrapping to -1, and requested_mode
        // then finds it out of range.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(number.get<std::uint64_t>(), INT64_MAX));
      }
      return number.get<std::int64_t>();
    }

    // A text member, empty when absent; any other type is an invalid request.
    std::string text_member(const nlohmann::json &body, const char *key) {
      const auto found = body.find(key);
      if (found == body.end()) {
        return {};
      }
      if (!found->is_string()) {
        throw refused {"invalid_request", invalid_request_text};
      }
      return found->get<std::string>();
    }

    // A missing or different protocol and a differing host_uuid give the code "identity"; either
    // one with an unusable JSON type gives "invalid_request" from the helpers. An absent host_uuid
    // reads as empty text and is compared as such.
    void check_identity(const std::string &host_uuid, const nlohmann::json &body) {
      const auto protocol = body.find("protocol");
      const bool protocol_ok = protocol != body.end() && protocol_is_one(*protocol);
      const auto claimed_host = text_member(body, "host_uuid");
      if (!protocol_ok || claimed_host != host_uuid) {
        throw refused {"identity", identity_text};
      }
    }

    display_mode requested_mode(const nlohmann::json &body) {
      std::int64_t values[3] {};
      const char *keys[] {"width", "height", "refresh"};
      for (int i = 0; i < 3; ++i) {
        const auto found = body.find(keys[i]);
        if (found == body.end()) {
          throw refused {"invalid_request", invalid_request_text};
        }
        // 60.0 is parsed as a float and refused here, although its value is whole.
        if (!found->is_number_integer()) {
          throw refused {"invalid_mode", not_integers_text};
        }
        values[i] = integer_value(*found);
      }
      const auto [width, height, refresh] = values;
      // The bounds are inclusive: 320x200 and 16384x16384 pass, 319x200 does not. They also keep
      // the casts to 32 bits below lossless.
      if (width < 320 || width > 16384 || height < 200 || height > 16384 || refresh != 60) {
        throw refused {"invalid_mode", unsupported_mode_text};
      }
      return {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), static_cast<std::int32_t>(refresh)};
    }

    // Compares with a fixed 60 because requested_mode lets no other refresh rate through.
    bool shows_mode(const x11_state &state, const display_mode &mode) {
      return state.current.width == mode.width && state.current.height == mode.height && state.current.refresh == 60;
    }

    nlohmann::json matched_reply(const std::string &host_uuid, const x11_state &state, bool changed) {
      auto reply = state_reply(host_uuid, state);
      reply["matched"] = true;
      reply["changed"] = changed;
      return reply;
    }

    // Checks that need only the body come before the lock and the X11 query. The lock is a local
    // object, so each refusal thrown after it releases it too.
    nlohmann::json apply_checked(const std::string &host_uuid, const nlohmann::json &body) {
      if (!body.is_object()) {
        throw refused {"invalid_request", invalid_request_text};
      }
      check_identity(host_uuid, body);
      const auto mode = requested_mode(body);

      // Held until the reply is built: capture start-up cannot begin between
      // the ownership check and the mode change.
      const auto probe_lock = video::try_lock_encoder_probe();
      if (!probe_lock.owns_lock()) {
        throw refused {"busy", capture_busy_text};
      }
      const auto state = query_x11_state();
      if (!state.available) {
        throw refused {"manual_required", state.message};
      }
      // Both values come from an earlier state_reply. A difference means the client chose from an
      // outdated description and has to read the display again; an absent member reads as empty
      // text.
      if (text_member(body, "device_id") != state.device_id || text_member(body, "revision") != topology_text(state, true)) {
        throw refused {"changed", changed_text};
      }
      if (std::find(state.modes.begin(), state.modes.end(), mode) == state.modes.end()) {
        throw refused {"unsupported", not_listed_text};
      }
      // Asking for the mode in effect changes nothing, so it needs no ownership.
      if (shows_mode(state, mode)) {
        return matched_reply(host_uuid, state, false);
      }
      // Holding the probe lock does not tell whether a stream is waiting or running or the GPU is
      // reserved, so both are asked while it is held.
      if (stream_active() || video::encoder_probe_status().state == video::probe_state::gpu_reserved) {
        throw refused {"busy", owned_text};
      }

      // Retries are stopped before the change, since one that fires later could overwrite the mode
      // set below.
      display_device::stop_configuration_retries();
      std::string message;
      if (!apply_x11_mode(state, mode.width, mode.height, mode.refresh, message)) {
        throw refused {"manual_required", message};
      }
      // Success of the call is not taken as proof. The display is queried again and the reply
      // built from that second state, so the client also gets the revision that holds after the
      // change.
      const auto after = query_x11_state();
      if (!after.available || after.device_id != state.device_id || !shows_mode(after, mode)) {
        throw refused {"unconfirmed", unconfirmed_text};
      }
      return matched_reply(host_uuid, after, true);
    }
  }  // namespace

  void set_stream_activity_check(std::function<bool()> check) {
    std::lock_guard lock {stream_activity_mutex};
    installed_stream_activity_check = std::move(check);
  }

  nlohmann::json status_reply(const std::string &host_uuid, const std::string &code, const std::string &message) {
    return {{"code", code}, {"host_uuid", host_uuid}, {"message", message}, {"protocol", 1}, {"status", false}};
  }

  // "revision" is the text apply_checked later compares with the client's copy, so both must come
  // from topology_text with true. "status" is true even for an unavailable display; "available"
  // and "message" tell that case.
  nlohmann::json state_reply(const std::string &host_uuid, const x11_state &state) {
    nlohmann::json modes = nlohmann::json::array();
    for (const auto &mode : state.modes) {
      modes.push_back(mode_to_json(mode));
    }
    const bool busy = stream_active();
    return {
      {"available", state.available},
      {"busy", busy},
      {"capabilities", topology_text(state, false)},
      {"current", mode_to_json(state.current)},
      {"device_id", state.device_id},
      {"host_uuid", host_uuid},
      {"message", state.message},
      {"modes", std::move(modes)},
      {"name", state.name},
      {"protocol", 1},
      {"revision", topology_text(state, true)},
      {"status", true},
    };
  }

  nlohmann::json describe_matching(const std::string &host_uuid) {
    const auto probe_lock = video::try_lock_encoder_probe();
    if (!probe_lock.owns_lock()) {
      return status_reply(host_uuid, "busy", preparing_capture_text);
    }
    return state_reply(host_uuid, query_x11_state());
  }

  nlohmann::json apply_matching_request(const std::string &host_uuid, const nlohmann::json &body) {
    try {
      return apply_checked(host_uuid, body);
    }
    catch (const refused &refusal) {
      return status_reply(host_uuid, refusal.code, refusal.message);
    }
    catch (...) {
      // Exceptions other than refused end here too, so a failure inside a query or the mode change
      // is also reported as "invalid_request".
      return status_reply(host_uuid, "invalid_request", invalid_request_text);
    }
  }

  bool mode_still_matches(const std::string &device_id, std::int32_t width, std::int32_t height, std::int32_t refresh) {
    // An empty id or one longer than 512 bytes is turned down without querying the display;
    // exactly 512 passes.
    if (device_id.empty() || device_id.size() > 512) {
      return false;
    }
    const auto state = query_x11_state();
    return state.available && state.device_id == device_id && state.current == display_mode {width, height, refresh};
  }

}  // namespace host_display
