#pragma once
// A browser's stream request ("app", size, frame rate, bitrate and the video
// profiles its decoder plays) as a bounded settings record, and the choice
// of the profile both the browser and the host's encoders support: the first
// of the browser's list that the host offers.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace browser {

  namespace wire {
    struct settings {
      int app = 0;
      int width = 0;
      int height = 0;
      int fps = 0;
      int bitrate = 0;  // kbps
      int video_format = 0;  // 0 H.264, 1 HEVC, 2 AV1
      int bit_depth = 8;
      std::string video_profile = "h264-high";
      std::vector<std::string> supported_profiles;  // the browser's order
      bool has_supported_profiles = false;  // also for an empty list
      bool adaptive_bitrate = false;
    };
  }  // namespace wire

  // The member as a 64-bit integer. Not an integer, or a non-negative one
  // above `high`: std::invalid_argument "Invalid integer"; otherwise outside
  // low..high: "Integer outside range". A missing member or a value that is
  // not an object raises the JSON library's own error.
  std::int64_t json_int_in_range(const nlohmann::json &object, const char *name, std::int64_t low, std::int64_t high);
  // The same checks on a value itself (an array entry).
  std::int64_t json_int_value_in_range(const nlohmann::json &value, std::int64_t low, std::int64_t high);

  // Checks in a fixed order; the first failure raises std::invalid_argument
  // (or the JSON library's error for a missing member).
  wire::settings parse_stream_settings(const nlohmann::json &request);

  // What the encoders offer, for the HEVC and AV1 support modes of the probe
  // (1 none, 2 8-bit, 3 also 10-bit); "h264-high" always, AV1 in 8 bits only.
  nlohmann::json supported_profile_list(int hevc_mode, int av1_mode);

  // False, settings unchanged, when no candidate is offered.
  bool negotiate_profile(wire::settings &settings, int hevc_mode, int av1_mode);

}  // namespace browser
