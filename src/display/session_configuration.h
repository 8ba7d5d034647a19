#pragma once
// Turns the display-device settings and one stream's request into the
// display configuration for that stream. A pure computation: it keeps no
// state and reports every problem through the host log.

#include "display_device/types.h"
#include "foundation/config.h"

#include <optional>
#include <string>
#include <variant>

namespace display_device {

  // What a stream asks of the display, as carried by its launch record.
  struct session_request {
    int width {};
    int height {};
    int fps {};
    bool enable_hdr {};
    bool enable_sops {};  // the client's "Optimize game settings" flag
  };

  template <class Launch>
  session_request session_request_from(const Launch &launch) {
    return {launch.width, launch.height, launch.fps, launch.enable_hdr, launch.enable_sops};
  }

  struct configuration_failed {};    // a setting or the request was unusable; already logged
  struct configuration_disabled {};  // the display is not to be configured at all

  using session_configuration = std::variant<configuration_failed, configuration_disabled, SingleDisplayConfiguration>;

  session_configuration make_session_configuration(const config::video_t &video, const session_request &request);

  template <class Launch>
  session_configuration make_session_configuration(const config::video_t &video, const Launch &launch) {
    return make_session_configuration(video, session_request_from(launch));
  }

  // Blank text empties the target; "<width>x<height>" sets it; anything else
  // is logged and leaves the target unchanged (false).
  bool parse_resolution(const std::string &text, std::optional<PixelSize> &target);

  // Blank text empties the target; "123" (or "123.456" with decimals) sets
  // it to an exact fraction; anything else is logged (false).
  bool parse_refresh_rate(const std::string &text, std::optional<FractionOrNumber> &target, bool decimals_allowed);

  enum class remapping_kind {
    mixed,
    resolution_only,
    refresh_rate_only
  };

  // The lines that follow the remapping messages: the entry's fields that the
  // list kind uses, exactly as configured.
  std::string describe_remapping_entry(remapping_kind kind, const config::mode_remapping_entry &entry);

}  // namespace display_device
