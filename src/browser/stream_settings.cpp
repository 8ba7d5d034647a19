#include "browser/stream_settings.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace browser {

  namespace {
    struct profile_row {
      const char *name;
      int video_format;
      int bit_depth;
    };

    constexpr std::array<profile_row, 4> profiles {{
      {"hevc-main10", 1, 10},
      {"hevc-main", 1, 8},
      {"av1-main", 2, 8},
      {"h264-high", 0, 8},
    }};

    const profile_row *find_profile(const std::string &name) {
      for (const auto &row : profiles) {
        if (name == row.name) {
          return &row;
        }
      }
      return nullptr;
    }

    int int_member(const nlohmann::json &request, const char *name, std::int64_t low, std::int64_t high) {
      return static_cast<int>(json_int_in_range(request, name, low, high));
    }

    void read_profile_list(const nlohmann::json &request, wire::settings &settings) {
      const auto &list = request.at("supportedProfiles");
      if (!list.is_array() || list.size() > profiles.size()) {
        throw std::invalid_argument("Invalid browser profile list");
      }
      if (request.value("presentation", std::string {}) != "sdr") {
        throw std::invalid_argument("Browser presentation must request SDR");
      }
      settings.has_supported_profiles = true;
      for (const auto &entry : list) {
        if (!entry.is_string()) {
          throw std::invalid_argument("Invalid browser profile");
        }
        const auto &name = entry.get_ref<const std::string &>();
        if (!find_profile(name)) {
          throw std::invalid_argument("Unknown browser video profile");
        }
        if (std::find(settings.supported_profiles.begin(), settings.supported_profiles.end(), name) !=
            settings.supported_profiles.end()) {
          throw std::invalid_argument("Duplicate browser profile");
        }
        settings.supported_profiles.push_back(name);
      }
    }
  }  // namespace

  std::int64_t json_int_in_range(const nlohmann::json &object, const char *name, std::int64_t low, std::int64_t high) {
    return json_int_value_in_range(object.at(name), low, high);
  }

  std::int64_t json_int_value_in_range(const nlohmann::json &value, std::int64_t low, std::int64_t high) {
    if (!value.is_number_integer()) {
      throw std::invalid_argument("Invalid integer");
    }
    // A parsed non-negative number is kept unsigned, one built in code signed:
    // either way a non-negative value above the bound is not a valid integer.
    if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
      const auto number = value.get<std::uint64_t>();
      if (high < 0 || number > static_cast<std::uint64_t>(high)) {
        throw std::invalid_argument("Invalid integer");
      }
    }
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) {
      throw std::invalid_argument("Integer outside range");
    }
    return number;
  }

  wire::settings parse_stream_settings(const nlohmann::json &request) {
    wire::settings settings;
    settings.app = int_member(request, "app", 1, 2147483647);
    settings.width = int_member(request, "width", 640, 3840);
    settings.height = int_member(request, "height", 360, 2160);
    settings.fps = int_member(request, "fps", 30, 120);
    settings.bitrate = int_member(request, "bitrate", 1000, 80000);
    if (request.contains("videoFormat")) {
      settings.video_format = int_member(request, "videoFormat", 0, 1);
      if (settings.video_format == 1) {
        settings.bit_depth = 10;
        settings.video_profile = "hevc-main10";
      }
    }
    if (request.contains("supportedProfiles")) {
      read_profile_list(request, settings);
    }
    if (auto adaptive = request.find("adaptiveBitrate"); adaptive != request.end()) {
      if (!adaptive->is_boolean()) {
        throw std::invalid_argument("Invalid adaptive bitrate preference");
      }
      settings.adaptive_bitrate = adaptive->get<bool>();
    }
    // Last, once every member was read.
    if (settings.width % 2 != 0 || settings.height % 2 != 0) {
      throw std::invalid_argument("Dimensions must be even");
    }
    return settings;
  }

  nlohmann::json supported_profile_list(int hevc_mode, int av1_mode) {
    auto offered = nlohmann::json::array();
    if (hevc_mode == 3) {
      offered.push_back("hevc-main10");
    }
    if (hevc_mode > 1) {
      offered.push_back("hevc-main");
    }
    if (av1_mode > 1) {
      offered.push_back("av1-main");
    }
    offered.push_back("h264-high");
    return offered;
  }

  bool negotiate_profile(wire::settings &settings, int hevc_mode, int av1_mode) {
    const auto offered = supported_profile_list(hevc_mode, av1_mode);
    const std::vector<std::string> candidates =
      settings.has_supported_profiles ? settings.supported_profiles : std::vector<std::string> {settings.video_profile};
    for (const auto &candidate : candidates) {
      if (std::find(offered.begin(), offered.end(), candidate) == offered.end()) {
        continue;
      }
      const auto *row = find_profile(candidate);
      if (!row) {
        throw std::invalid_argument("Unknown browser video profile");
      }
      settings.video_profile = row->name;
      settings.video_format = row->video_format;
      settings.bit_depth = row->bit_depth;
      return true;
    }
    return false;
  }

}  // namespace browser
