#pragma once
// One reading of the host's X11 display configuration, and everything that
// is decided from it without talking to the X server: which output automatic
// mode control may drive, its usable 60 Hz modes, and the fingerprints a
// client sends back to prove it saw the same display.

#include "foundation/config.h"

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host_display {

  inline constexpr std::string_view initial_message =
    "Automatic host mode control requires a native X11 session with one active, independent output. In Wayland or an "
    "ambiguous multi-monitor setup, use the desktop Display Settings to select the streaming display and set its "
    "resolution and 60 Hz refresh manually.";
  inline constexpr std::string_view capture_backend_message =
    "This capture backend cannot verify its selected output against X11 mode control. Configure the display manually, "
    "or select the X11 capture backend and an explicit output in Host settings.";
  inline constexpr std::string_view too_many_modes_message =
    "This display reports too many distinct 60 Hz modes. Configure its resolution manually in Display Settings.";
  inline constexpr std::string_view apply_failed_message =
    "X11 could not apply the selected mode. Open the desktop Display Settings and select the resolution and refresh "
    "rate manually.";

  inline constexpr std::size_t max_listed_modes = 4096;

  struct display_mode {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh = 0;  // Hz, rounded

    auto operator<=>(const display_mode &) const = default;
  };

  struct x11_state {
    bool available = false;
    std::string device_id;  // "x11:" + output name + ":" + output id
    std::string name;
    std::string topology;  // timestamp:crtc x:crtc y:screen width:screen height
    std::string message {initial_message};
    display_mode current {0, 0, 60};
    std::vector<display_mode> modes;
  };

  // What XRandR reported of the screen, read in one pass. Ids are XIDs; the
  // flag and rotation values are XRandR's own.
  struct randr_mode_info {
    std::uint64_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t dot_clock = 0;
    std::uint32_t h_total = 0;
    std::uint32_t v_total = 0;
    std::uint64_t flags = 0;
  };

  struct randr_crtc_info {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t mode = 0;  // 0: none
    int output_count = 0;
    std::uint16_t rotation = 0;
  };

  struct randr_output_info {
    std::uint64_t id = 0;
    std::string name;
    bool connected = false;
    std::uint64_t crtc = 0;  // 0: none
    std::vector<std::uint64_t> modes;
    std::optional<randr_crtc_info> crtc_info;  // read only for a connected output with a CRTC
  };

  struct randr_screen {
    std::uint64_t config_timestamp = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // In the order of the screen resources; empty where the output could not be read.
    std::vector<std::optional<randr_output_info>> outputs;
    std::vector<randr_mode_info> modes;
  };

  inline constexpr std::uint64_t mode_flag_interlace = 0x10;
  inline constexpr std::uint64_t mode_flag_double_scan = 0x20;
  inline constexpr std::uint16_t rotate_0 = 1;

  // Whole hertz, halves away from zero: 59.94 Hz counts as 60.
  std::int32_t mode_rate(const randr_mode_info &mode);

  // Only 60 Hz modes within 320-16384 x 200-16384, ascending, each once; more
  // than max_listed_modes make the state unavailable.
  void reduce_mode_list(x11_state &state);

  nlohmann::json mode_to_json(const display_mode &mode);

  // SHA-256 of the state's compact JSON, as 64 lowercase hex digits. The short
  // form changes with the output and its modes, the full one also with the
  // current mode and the screen layout.
  std::string topology_text(const x11_state &state, bool full);

  // Whether this process runs in a local X11 session whose server it may contact.
  bool x11_environment_allows();

  struct selected_output {
    std::uint64_t output = 0;
    std::uint64_t crtc = 0;
  };

  // The state of a screen read under a session whose capture configuration
  // has already been checked; `error_seen` tells whether the server reported
  // an error while it was read.
  x11_state state_from_screen(const randr_screen &screen, const config::video_t &video, bool error_seen,
                              selected_output *selected = nullptr);

  // True when the capture back-end can be tied to an X11 output.
  bool capture_backend_fits(const config::video_t &video);

}  // namespace host_display
