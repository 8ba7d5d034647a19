/*
 * Computes one stream's display configuration by passing a single SingleDisplayConfiguration
 * through several steps. Preparation, device and HDR state come first, then resolution and refresh
 * rate, and the remapping last. That order matters, because the remapping compares its requested
 * values with what the earlier steps filled in and then overwrites them. A configuration option
 * outside the table ends as disabled, an unusable value as failed.
 */
#include "display/session_configuration.h"

#include "foundation/logging.h"

#include <vector>

namespace display_device {

  namespace {

    using prep = SingleDisplayConfiguration::DevicePreparation;
    using remapping_list = std::vector<config::mode_remapping_entry>;

    // dd_configuration_option values that configure, in option order from 1.
    constexpr prep preparation_by_option[] {prep::VerifyOnly, prep::EnsureActive, prep::EnsurePrimary, prep::EnsureOnlyDisplay};

    // Shared by the resolution, refresh rate and HDR options. A disabled or unknown number falls
    // into the default branches below, which change nothing and succeed; for HDR only option_auto
    // has an effect.
    enum option_value {
      option_disabled = 0,
      option_auto = 1,
      option_manual = 2
    };

    // Together with uses_refresh_rate this decides both which fields of an entry are parsed and
    // which are logged, so the two cannot drift apart.
    bool uses_resolution(remapping_kind kind) {
      return kind == remapping_kind::mixed || kind == remapping_kind::resolution_only;
    }

    bool uses_refresh_rate(remapping_kind kind) {
      return kind == remapping_kind::mixed || kind == remapping_kind::refresh_rate_only;
    }

    // False means an unusable value and fails the whole configuration. True does not promise a
    // resolution: it stays unset when the option is off or the client did not set enable_sops.
    bool apply_resolution(const config::video_t &video, const session_request &request, SingleDisplayConfiguration &config) {
      switch (video.dd_resolution_option) {
        case option_auto:
          if (!request.enable_sops) {
            BOOST_LOG(warning_log) << "Veltrane is configured to change resolution automatically, but the \"Optimize game settings\" is not set in the client! Resolution will not be changed.";
            return true;
          }
          // Must come before the casts, which would turn -1 into 4294967295. Zero passes.
          if (request.width < 0 || request.height < 0) {
            BOOST_LOG(error_log) << "Resolution provided by client session config is invalid: " << request.width << "x" << request.height;
            return false;
          }
          config.resolution = PixelSize {static_cast<std::uint32_t>(request.width), static_cast<std::uint32_t>(request.height)};
          return true;
        case option_manual:
          if (!request.enable_sops) {
            BOOST_LOG(warning_log) << "Veltrane is configured to change resolution manually, but the \"Optimize game settings\" is not set in the client! Resolution will not be changed.";
            return true;
          }
          if (!parse_resolution(video.dd_manual_resolution, config.resolution)) {
            BOOST_LOG(error_log) << "Failed to parse manual resolution string!";
            return false;
          }
          // Blank text parses successfully into an empty target, so a missing manual value needs
          // its own check.
          if (!config.resolution) {
            BOOST_LOG(error_log) << "Manual resolution must be specified!";
            return false;
          }
          return true;
        default:
          return true;
      }
    }

    // Unlike the resolution, the refresh rate does not depend on enable_sops.
    bool apply_refresh_rate(const config::video_t &video, const session_request &request, SingleDisplayConfiguration &config) {
      switch (video.dd_refresh_rate_option) {
        case option_auto:
          if (request.fps < 0) {
            BOOST_LOG(error_log) << "FPS value provided by client session config is invalid: " << request.fps;
            return false;
          }
          // A whole rate over 1, such as 60/1, is the form parse_refresh_rate gives for a
          // requested FPS of "60", which remap compares with this value.
          config.refresh_rate = FractionOrNumber {Fraction {static_cast<std::uint32_t>(request.fps), 1}};
          return true;
        case option_manual:
          if (!parse_refresh_rate(video.dd_manual_refresh_rate, config.refresh_rate, true)) {
            BOOST_LOG(error_log) << "Failed to parse manual refresh rate string!";
            return false;
          }
          if (!config.refresh_rate) {
            BOOST_LOG(error_log) << "Manual refresh rate must be specified!";
            return false;
          }
          return true;
        default:
          return true;
      }
    }

    // Which remapping list applies follows from the two options alone.
    std::optional<remapping_kind> remapping_kind_for(const config::video_t &video) {
      // Only automatic values are remapped. With an automatic resolution and a manual refresh
      // rate, just the resolution_only list is consulted, and the manual rate stays.
      const bool auto_resolution = video.dd_resolution_option == option_auto;
      const bool auto_refresh_rate = video.dd_refresh_rate_option == option_auto;
      if (auto_resolution && auto_refresh_rate) {
        return remapping_kind::mixed;
      }
      if (auto_resolution) {
        return remapping_kind::resolution_only;
      }
      if (auto_refresh_rate) {
        return remapping_kind::refresh_rate_only;
      }
      return std::nullopt;
    }

    // Returns a reference into the settings, so the result must not outlive them.
    const remapping_list &remapping_entries(const config::mode_remapping &remapping, remapping_kind kind) {
      switch (kind) {
        case remapping_kind::mixed:
          return remapping.mixed;
        case remapping_kind::resolution_only:
          return remapping.resolution_only;
        default:
          return remapping.refresh_rate_only;
      }
    }

    // An empty member means the text was blank or the list kind does not use the field. In remap
    // an empty requested value matches everything, and an empty final value keeps what is
    // configured.
    struct parsed_entry {
      std::optional<PixelSize> requested_resolution;
      std::optional<FractionOrNumber> requested_fps;
      std::optional<PixelSize> final_resolution;
      std::optional<FractionOrNumber> final_refresh_rate;
    };

    // Stops at the first field that does not parse; requested FPS take no decimals.
    std::optional<parsed_entry> parse_entry(remapping_kind kind, const config::mode_remapping_entry &entry) {
      parsed_entry parsed;
      if (uses_resolution(kind) &&
          !(parse_resolution(entry.requested_resolution, parsed.requested_resolution) &&
            parse_resolution(entry.final_resolution, parsed.final_resolution))) {
        return std::nullopt;
      }
      if (uses_refresh_rate(kind) &&
          !(parse_refresh_rate(entry.requested_fps, parsed.requested_fps, false) &&
            parse_refresh_rate(entry.final_refresh_rate, parsed.final_refresh_rate, true))) {
        return std::nullopt;
      }
      return parsed;
    }

    // Walks the list up to the first entry that matches (applied) or fails (false).
    bool remap(remapping_kind kind, const remapping_list &entries, const session_request &request, SingleDisplayConfiguration &config) {
      if (entries.empty()) {
        BOOST_LOG(debug_log) << "No values are available for display mode remapping.";
        return true;
      }
      BOOST_LOG(debug_log) << "Trying to remap display modes...";

      for (const auto &entry : entries) {
        const auto description = describe_remapping_entry(kind, entry);
        const auto parsed = parse_entry(kind, entry);
        // Entries are parsed only when reached: a malformed one ahead of the match fails the
        // configuration, while one behind it goes unnoticed.
        if (!parsed) {
          BOOST_LOG(error_log) << "Failed to parse remapping entry from:\n" << description;
          return false;
        }
        // Checked before the requested values are compared, so an entry without a final value is
        // an error even if it would not have matched.
        if (!parsed->final_resolution && !parsed->final_refresh_rate) {
          BOOST_LOG(error_log) << "At least one final value must be set for remapping display modes! Entry:\n" << description;
          return false;
        }
        // Without the flag the resolution was left unset and must stay so. Entries in the mixed
        // list that hold only refresh rate values can still apply.
        if (!request.enable_sops && (parsed->requested_resolution || parsed->final_resolution)) {
          BOOST_LOG(warning_log) << "Skipping remapping entry, because the \"Optimize game settings\" is not set in the client! Entry:\n" << description;
          continue;
        }
        if (parsed->requested_resolution && config.resolution != parsed->requested_resolution) {
          BOOST_LOG(verbose_log) << "Skipping remapping because requested resolutions do not match! Entry:\n" << description;
          continue;
        }
        if (parsed->requested_fps && config.refresh_rate != parsed->requested_fps) {
          BOOST_LOG(verbose_log) << "Skipping remapping because requested FPS do not match! Entry:\n" << description;
          continue;
        }

        BOOST_LOG(info_log) << "Remapping requested display mode. Entry:\n" << description;
        // Each final value replaces its own setting only. For a 1920x1080 stream at 60 FPS, an
        // entry with the final resolution 2560x1440 and a blank final refresh rate gives 2560x1440
        // at 60.
        if (parsed->final_resolution) {
          config.resolution = parsed->final_resolution;
        }
        if (parsed->final_refresh_rate) {
          config.refresh_rate = parsed->final_refresh_rate;
        }
        // The first match wins and its result is not remapped again, so an entry with blank
        // requested values hides those after it.
        break;
      }
      // Also reached when no entry matched; the configuration then stays as it was.
      return true;
    }

  }  // namespace

  session_configuration make_session_configuration(const config::video_t &video, const session_request &request) {
    const int option = video.dd_configuration_option;
    // Keeps the table index in range: 1 picks VerifyOnly and 4 picks EnsureOnlyDisplay, while 0 or
    // 5 disables the configuration.
    if (option < 1 || option > static_cast<int>(std::size(preparation_by_option))) {
      return configuration_disabled {};
    }

    SingleDisplayConfiguration config;
    config.device_prep = preparation_by_option[option - 1];
    config.device_id = video.output_name;
    if (video.dd_hdr_option == option_auto) {
      config.hdr_state = request.enable_hdr ? HdrState::Enabled : HdrState::Disabled;
    }
    // A failed resolution skips the refresh rate, so only the first of two problems is logged.
    if (!apply_resolution(video, request, config) || !apply_refresh_rate(video, request, config)) {
      return configuration_failed {};
    }

    const auto kind = remapping_kind_for(video);
    if (kind && !remap(*kind, remapping_entries(video.dd_mode_remapping, *kind), request, config)) {
      return configuration_failed {};
    }
    return config;
  }

  std::string describe_remapping_entry(remapping_kind kind, const config::mode_remapping_entry &entry) {
    if (!uses_resolution(kind) && !uses_refresh_rate(kind)) {
      return {};
    }
    std::string text;
    if (uses_resolution(kind)) {
      text += "  - requested resolution: " + entry.requested_resolution + "\n";
    }
    if (uses_refresh_rate(kind)) {
      text += "  - requested FPS: " + entry.requested_fps + "\n";
    }
    if (uses_resolution(kind)) {
      text += "  - final resolution: " + entry.final_resolution + "\n";
    }
    if (uses_refresh_rate(kind)) {
      // No line break here, so the text ends without one, whereas a resolution_only text ends with
      // one.
      text += "  - final refresh rate: " + entry.final_refresh_rate;
    }
    return text;
  }

}  // namespace display_device
