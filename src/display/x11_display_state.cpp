/*
 * Turns a RandR snapshot of an X screen into the state of one switchable output. state_from_screen
 * picks the output and collects its modes, reduce_mode_list trims them, and only then is
 * availability decided. topology_text condenses such a state into a fingerprint, while the
 * environment and capture checks stand apart and look at no snapshot.
 */
#include "display/x11_display_state.h"

#include "foundation/crypto_digest.h"
#include "foundation/hex_text.h"
#include "foundation/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace host_display {

  namespace {
    bool listable_size(std::int64_t width, std::int64_t height) {
      return width >= 320 && width <= 16384 && height >= 200 && height <= 16384;
    }
  }  // namespace

  // Refresh rate in whole hertz: a dot clock of 148500000 with totals of 2200 by 1125 gives 60,
  // and 59.94 also rounds to 60. A mode without totals gives 0, which is below the range
  // state_from_screen accepts.
  std::int32_t mode_rate(const randr_mode_info &mode) {
    if (mode.h_total == 0 || mode.v_total == 0) {
      return 0;
    }
    double rate = static_cast<double>(mode.dot_clock) / mode.h_total / mode.v_total;
    // Double scan draws each line twice, so a frame takes twice as long as the totals suggest.
    if (mode.flags & mode_flag_double_scan) {
      rate *= 0.5;
    }
    // A dot clock no real mode has must not overflow the conversion.
    rate = std::min(rate, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(std::lround(rate));
  }

  void reduce_mode_list(x11_state &state) {
    auto &modes = state.modes;
    std::erase_if(modes, [](const display_mode &mode) { return !listable_size(mode.width, mode.height) || mode.refresh != 60; });
    // std::unique drops only equal neighbours, so the list must be sorted first. Sorting also
    // keeps the fingerprint independent of the order in which the server lists its modes.
    std::sort(modes.begin(), modes.end());
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    // A list that is too long is emptied, not cut short; the caller then finds no modes and leaves
    // the message in place.
    if (modes.size() > max_listed_modes) {
      modes.clear();
      state.available = false;
      state.message = too_many_modes_message;
    }
  }

  nlohmann::json mode_to_json(const display_mode &mode) {
    return {{"width", mode.width}, {"height", mode.height}, {"refresh", mode.refresh}};
  }

  std::string topology_text(const x11_state &state, bool full) {
    // nlohmann's objects keep their members sorted by key, and dump() writes
    // compactly with UTF-8 passed through: the fingerprint's exact text.
    nlohmann::json modes = nlohmann::json::array();
    for (const auto &mode : state.modes) {
      modes.push_back(mode_to_json(mode));
    }
    nlohmann::json text {{"available", state.available}, {"device_id", state.device_id}, {"modes", std::move(modes)}};
    // Without full, the text leaves out the current mode and the topology, so a change in those
    // alone does not alter the fingerprint.
    if (full) {
      text["current"] = mode_to_json(state.current);
      text["topology"] = state.topology;
    }
    const auto digest = crypto::sha256_digest(json_text(text));
    return util::bytes_to_lower_hex(digest.data(), digest.size());
  }

  bool x11_environment_allows() {
    const char *display = std::getenv("DISPLAY");
    // Only a local display such as ":0" passes; one with a host name before the colon does not.
    if (!display || display[0] != ':') {
      return false;
    }
    // A Wayland compositor's X server cannot switch the compositor's modes;
    // an empty WAYLAND_DISPLAY still tells of one.
    if (std::getenv("WAYLAND_DISPLAY")) {
      return false;
    }
    const char *session_type = std::getenv("XDG_SESSION_TYPE");
    return !session_type || std::string_view {session_type} != "wayland";
  }

  bool capture_backend_fits(const config::video_t &video) {
    return video.capture.empty() || video.capture == "x11";
  }

  x11_state state_from_screen(const randr_screen &screen, const config::video_t &video, bool error_seen,
                              selected_output *selected) {
    x11_state state;
    int ordinal = 0;
    int active = 0;
    for (const auto &output : screen.outputs) {
      if (!output) {
        continue;  // unreadable outputs take no ordinal
      }
      // Counted before the connection check, so a disconnected output still takes a number and
      // shifts those after it.
      const int this_ordinal = ordinal++;
      if (!output->connected || output->crtc == 0) {
        continue;
      }
      // Counts outputs that the checks below reject too: a second active output makes the state
      // unavailable even if it could not be switched.
      ++active;
      const auto &crtc = output->crtc_info;
      // Only an output that owns an unrotated CRTC can be switched on its own.
      if (!crtc || crtc->mode == 0 || crtc->output_count != 1 || crtc->rotation != rotate_0) {
        continue;
      }
      // A configured output name is compared as an ordinal, and only when the capture setting is
      // "x11"; with an empty capture setting a name selects nothing.
      const bool chosen = video.output_name.empty() || (video.capture == "x11" && video.output_name == std::to_string(this_ordinal));
      if (!chosen) {
        continue;
      }
      state.device_id = "x11:" + output->name + ":" + std::to_string(output->id);
      state.name = output->name;
      state.topology = std::to_string(screen.config_timestamp) + ":" + std::to_string(crtc->x) + ":" + std::to_string(crtc->y) +
                       ":" + std::to_string(screen.width) + ":" + std::to_string(screen.height);
      state.current.width = static_cast<std::int32_t>(crtc->width);
      state.current.height = static_cast<std::int32_t>(crtc->height);
      for (const auto &mode : screen.modes) {
        const auto rate = mode_rate(mode);
        // Taken before the filter, so the current rate is known even when the current mode is not
        // listed.
        if (mode.id == crtc->mode) {
          state.current.refresh = rate;
        }
        const bool offered = std::find(output->modes.begin(), output->modes.end(), mode.id) != output->modes.end();
        if (offered && !(mode.flags & mode_flag_interlace) && listable_size(mode.width, mode.height) && rate >= 20 && rate <= 360) {
          state.modes.push_back({static_cast<std::int32_t>(mode.width), static_cast<std::int32_t>(mode.height), rate});
        }
      }
      // Filled as soon as an output is chosen, even if the state ends up unavailable.
      if (selected) {
        *selected = {output->id, output->crtc};
      }
    }
    reduce_mode_list(state);
    // Must follow reduce_mode_list, which can empty the list.
    if (active == 1 && !state.device_id.empty() && !state.modes.empty() && !error_seen) {
      state.available = true;
      state.message.clear();
    }
    return state;
  }

}  // namespace host_display
