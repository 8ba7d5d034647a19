#include "display/session_configuration.h"
#include "display_device/json.h"

#include "log_lines.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace display_device;
using test_support::log_line;
using test_support::log_text;
using prep = SingleDisplayConfiguration::DevicePreparation;

namespace {

  std::string resolution_pattern_error(const std::string &text) {
    return "Failed to parse resolution string " + text + ". It must match a \"1920x1080\" pattern!";
  }

  std::string refresh_pattern_error(const std::string &text, bool decimals) {
    return "Failed to parse refresh rate string " + text +
           (decimals ? ". Must have a pattern of \"123\" or \"123.456\"!" : ". Must have a pattern of \"123\"!");
  }

  // The one error line a failed parse logs, or nothing.
  void expect_only_error(log_capture &log, const std::string &error, const std::string &text) {
    EXPECT_EQ(log.text(), error.empty() ? "" : log_text({{"Error", error}})) << text;
  }

  FractionOrNumber rate(std::uint32_t numerator, std::uint32_t denominator) {
    return Fraction {numerator, denominator};
  }

}  // namespace

TEST(SessionDisplayConfiguration, ParsesResolutionTexts) {
  struct resolution_case {
    std::string text;
    bool ok;
    std::optional<PixelSize> expected;  // the target afterwards
    std::string error;
  };
  const PixelSize before {1, 1};
  const std::vector<resolution_case> cases {
    {"1920x1080", true, PixelSize {1920, 1080}, ""},
    {" \t2560x1440  ", true, PixelSize {2560, 1440}, ""},
    {"01920x01080", true, PixelSize {1920, 1080}, ""},
    {"4294967295x0", true, PixelSize {4294967295u, 0}, ""},
    {"", true, std::nullopt, ""},
    {"  \t ", true, std::nullopt, ""},
    {"1920X1080", false, before, resolution_pattern_error("1920X1080")},
    {" 1920 x 1080 ", false, before, resolution_pattern_error("1920 x 1080")},
    {"-1920x1080", false, before, resolution_pattern_error("-1920x1080")},
    {"+1920x1080", false, before, resolution_pattern_error("+1920x1080")},
    {"1920x", false, before, resolution_pattern_error("1920x")},
    {"4294967296x1080", false, before, "Failed to parse resolution string 4294967296x1080 (number out of range)."},
    {"1x123456789012345678901234567890", false, before, "Failed to parse resolution string 1x123456789012345678901234567890 (number out of range)."},
  };
  for (const auto &c : cases) {
    log_capture log;
    std::optional<PixelSize> target = before;
    EXPECT_EQ(parse_resolution(c.text, target), c.ok) << c.text;
    EXPECT_EQ(target, c.expected) << c.text;
    expect_only_error(log, c.error, c.text);
  }
}

TEST(SessionDisplayConfiguration, ParsesRefreshRateTexts) {
  struct refresh_case {
    std::string text;
    bool decimals;
    bool ok;
    std::optional<FractionOrNumber> expected;
    std::string error;
  };
  const FractionOrNumber before = 1.5;
  const std::vector<refresh_case> cases {
    {"60", true, true, rate(60, 1), ""},
    {"60", false, true, rate(60, 1), ""},
    {"59.94", true, true, rate(5994, 100), ""},
    {"059.940", true, true, rate(5994, 100), ""},
    {"60.000", true, true, rate(60, 1), ""},
    {"0.5", true, true, rate(5, 10), ""},
    {"000", false, true, rate(0, 1), ""},
    {" 144 ", false, true, rate(144, 1), ""},
    {"", true, true, std::nullopt, ""},
    {"60.", true, false, before, refresh_pattern_error("60.", true)},
    {".5", true, false, before, refresh_pattern_error(".5", true)},
    {"59,94", true, false, before, refresh_pattern_error("59,94", true)},
    {"59.94", false, false, before, refresh_pattern_error("59.94", false)},
    {"-60", false, false, before, refresh_pattern_error("-60", false)},
    {"4294967296", false, false, before, "Failed to parse refresh rate string 4294967296 (number out of range)."},
    {"429496729.6", true, false, before, "Failed to parse refresh rate string 429496729.6 (number out of range)."},
    {"0.0000000001", true, false, before, "Failed to parse refresh rate string 0.0000000001 (number out of range)."},
  };
  for (const auto &c : cases) {
    log_capture log;
    std::optional<FractionOrNumber> target = before;
    EXPECT_EQ(parse_refresh_rate(c.text, target, c.decimals), c.ok) << c.text;
    EXPECT_EQ(target, c.expected) << c.text;
    expect_only_error(log, c.error, c.text);
  }
}

TEST(SessionDisplayConfiguration, DescribesOnlyTheFieldsAListUses) {
  const config::mode_remapping_entry entry {" 1920x1080", "60 ", "2560x1440", "120"};
  EXPECT_EQ(describe_remapping_entry(remapping_kind::mixed, entry),
            "  - requested resolution:  1920x1080\n  - requested FPS: 60 \n  - final resolution: 2560x1440\n  - final refresh rate: 120");
  EXPECT_EQ(describe_remapping_entry(remapping_kind::resolution_only, entry),
            "  - requested resolution:  1920x1080\n  - final resolution: 2560x1440\n");
  EXPECT_EQ(describe_remapping_entry(remapping_kind::refresh_rate_only, entry),
            "  - requested FPS: 60 \n  - final refresh rate: 120");
  EXPECT_EQ(describe_remapping_entry(static_cast<remapping_kind>(3), entry), "");
}

namespace {

  config::video_t configuring(int option = 1) {
    config::video_t video;
    video.output_name = "HDMI-1";
    video.dd_configuration_option = option;
    return video;
  }

  SingleDisplayConfiguration expected_configuration(std::optional<PixelSize> resolution, std::optional<FractionOrNumber> refresh,
                                                    std::optional<HdrState> hdr, prep preparation = prep::VerifyOnly) {
    return {"HDMI-1", preparation, resolution, refresh, hdr};
  }

  struct computation_case {
    const char *name;
    config::video_t video;
    session_request request;
    session_configuration expected;
    std::vector<log_line> logs;
  };

  const session_request full_hd_sops {1920, 1080, 60, true, true};
  const log_line no_remapping {"Debug", "No values are available for display mode remapping."};
  const log_line trying {"Debug", "Trying to remap display modes..."};

  std::string kind_name(const session_configuration &c) {
    return std::holds_alternative<configuration_failed>(c) ? "failed" : std::holds_alternative<configuration_disabled>(c) ? "disabled" : "configuration";
  }

  void run_cases(const std::vector<computation_case> &cases) {
    for (const auto &c : cases) {
      log_capture log;
      const auto result = make_session_configuration(c.video, c.request);
      EXPECT_EQ(kind_name(result), kind_name(c.expected)) << c.name;
      if (const auto *config = std::get_if<SingleDisplayConfiguration>(&result)) {
        EXPECT_TRUE(*config == std::get<SingleDisplayConfiguration>(c.expected))
          << c.name << ": " << writeJsonText(*config);
      }
      EXPECT_EQ(log.text(), log_text(c.logs)) << c.name;
    }
  }

}  // namespace

TEST(SessionDisplayConfiguration, ComputesTheConfigurationFromSettingsAndLaunch) {
  auto video_with = [](auto change) {
    auto video = configuring();
    change(video);
    return video;
  };
  config::video_t invalid_but_disabled = configuring(0);
  invalid_but_disabled.dd_resolution_option = 2;
  invalid_but_disabled.dd_manual_resolution = "nonsense";
  invalid_but_disabled.dd_mode_remapping.mixed.push_back({});
  const session_request invalid_request {-1, -1, -1, true, true};

  const std::vector<computation_case> cases {
    {"disabled reads nothing else", invalid_but_disabled, invalid_request, configuration_disabled {}, {}},
    {"unknown option is disabled", configuring(5), full_hd_sops, configuration_disabled {}, {}},
    {"verify only", configuring(1), full_hd_sops,
     expected_configuration(PixelSize {1920, 1080}, rate(60, 1), HdrState::Enabled), {no_remapping}},
    {"ensure active", configuring(2), full_hd_sops,
     expected_configuration(PixelSize {1920, 1080}, rate(60, 1), HdrState::Enabled, prep::EnsureActive), {no_remapping}},
    {"ensure primary", configuring(3), full_hd_sops,
     expected_configuration(PixelSize {1920, 1080}, rate(60, 1), HdrState::Enabled, prep::EnsurePrimary), {no_remapping}},
    {"ensure only display", configuring(4), full_hd_sops,
     expected_configuration(PixelSize {1920, 1080}, rate(60, 1), HdrState::Enabled, prep::EnsureOnlyDisplay), {no_remapping}},
    {"HDR not asked for", configuring(), {1920, 1080, 60, false, true},
     expected_configuration(PixelSize {1920, 1080}, rate(60, 1), HdrState::Disabled), {no_remapping}},
    {"HDR option off", video_with([](auto &v) { v.dd_hdr_option = 0; }), full_hd_sops,
     expected_configuration(PixelSize {1920, 1080}, rate(60, 1), std::nullopt), {no_remapping}},
    {"launch without a mode asks for 0x0", configuring(), {0, 0, 0, false, true},
     expected_configuration(PixelSize {0, 0}, rate(0, 1), HdrState::Disabled), {no_remapping}},
    {"negative size", configuring(), {-1, 1080, 60, false, true}, configuration_failed {},
     {{"Error", "Resolution provided by client session config is invalid: -1x1080"}}},
    {"automatic resolution without the client's flag", configuring(), {1920, 1080, 60, false, false},
     expected_configuration(std::nullopt, rate(60, 1), HdrState::Disabled),
     {{"Warning", "Veltrane is configured to change resolution automatically, but the \"Optimize game settings\" is not set in the client! Resolution will not be changed."},
      no_remapping}},
    {"manual resolution", video_with([](auto &v) { v.dd_resolution_option = 2; v.dd_manual_resolution = " 2560x1440 "; }), full_hd_sops,
     expected_configuration(PixelSize {2560, 1440}, rate(60, 1), HdrState::Enabled), {no_remapping}},
    {"manual resolution without the client's flag", video_with([](auto &v) { v.dd_resolution_option = 2; v.dd_manual_resolution = "bad"; }),
     {1920, 1080, 60, true, false}, expected_configuration(std::nullopt, rate(60, 1), HdrState::Enabled),
     {{"Warning", "Veltrane is configured to change resolution manually, but the \"Optimize game settings\" is not set in the client! Resolution will not be changed."},
      no_remapping}},
    {"manual resolution missing", video_with([](auto &v) { v.dd_resolution_option = 2; v.dd_manual_resolution = "  "; }), full_hd_sops,
     configuration_failed {}, {{"Error", "Manual resolution must be specified!"}}},
    {"manual resolution unreadable", video_with([](auto &v) { v.dd_resolution_option = 2; v.dd_manual_resolution = "1920X1080"; }), full_hd_sops,
     configuration_failed {}, {{"Error", resolution_pattern_error("1920X1080")}, {"Error", "Failed to parse manual resolution string!"}}},
    {"negative frame rate", configuring(), {1920, 1080, -5, false, true}, configuration_failed {},
     {{"Error", "FPS value provided by client session config is invalid: -5"}}},
    {"manual refresh rate", video_with([](auto &v) { v.dd_refresh_rate_option = 2; v.dd_manual_refresh_rate = "59.94"; }), full_hd_sops,
     expected_configuration(PixelSize {1920, 1080}, rate(5994, 100), HdrState::Enabled), {no_remapping}},
    {"manual refresh rate missing", video_with([](auto &v) { v.dd_refresh_rate_option = 2; }), full_hd_sops,
     configuration_failed {}, {{"Error", "Manual refresh rate must be specified!"}}},
    {"manual refresh rate unreadable", video_with([](auto &v) { v.dd_refresh_rate_option = 2; v.dd_manual_refresh_rate = "60."; }), full_hd_sops,
     configuration_failed {}, {{"Error", refresh_pattern_error("60.", true)}, {"Error", "Failed to parse manual refresh rate string!"}}},
    {"nothing automatic walks no list", video_with([](auto &v) { v.dd_resolution_option = 0; v.dd_refresh_rate_option = 0; }), invalid_request,
     expected_configuration(std::nullopt, std::nullopt, HdrState::Enabled), {}},
  };
  run_cases(cases);
}

namespace {

  using entry = config::mode_remapping_entry;

  config::video_t remapping(std::vector<entry> mixed, std::vector<entry> resolution_only = {}, std::vector<entry> refresh_rate_only = {}) {
    auto video = configuring();
    video.dd_mode_remapping = {std::move(mixed), std::move(resolution_only), std::move(refresh_rate_only)};
    return video;
  }

  std::string mixed_text(const entry &e) {
    return describe_remapping_entry(remapping_kind::mixed, e);
  }

}  // namespace

TEST(SessionDisplayConfiguration, RemapsTheFirstMatchingEntry) {
  const entry to_1440p {"1920x1080", "60", "2560x1440", "120"};
  const entry other_resolution {"1280x720", "60", "800x600", ""};
  const entry other_fps {"1920x1080", "30", "", "24"};
  const entry second_match {"", "", "640x480", ""};
  const entry fps_only {"", "60", "", "59.94"};
  const entry fps_with_decimals {"", "59.94", "", "60"};
  const entry no_final {"7x7", "1", "", ""};

  auto resolution_only_video = remapping({}, {{"1920x1080", "ignored", "2560x1440", "ignored"}});
  resolution_only_video.dd_refresh_rate_option = 2;
  resolution_only_video.dd_manual_refresh_rate = "59.94";
  auto refresh_only_video = remapping({}, {}, {{"bad", "60", "bad", "144"}});
  refresh_only_video.dd_resolution_option = 0;

  const std::string skip_sops = "Skipping remapping entry, because the \"Optimize game settings\" is not set in the client! Entry:\n";
  const std::vector<computation_case> cases {
    {"match", remapping({to_1440p}), full_hd_sops, expected_configuration(PixelSize {2560, 1440}, rate(120, 1), HdrState::Enabled),
     {trying, {"Info", "Remapping requested display mode. Entry:\n" + mixed_text(to_1440p)}}},
    {"mismatches are skipped, the first match wins", remapping({other_resolution, other_fps, second_match, to_1440p}), full_hd_sops,
     expected_configuration(PixelSize {640, 480}, rate(60, 1), HdrState::Enabled),
     {trying,
      {"Verbose", "Skipping remapping because requested resolutions do not match! Entry:\n" + mixed_text(other_resolution)},
      {"Verbose", "Skipping remapping because requested FPS do not match! Entry:\n" + mixed_text(other_fps)},
      {"Info", "Remapping requested display mode. Entry:\n" + mixed_text(second_match)}}},
    {"without the client's flag only frame-rate entries apply", remapping({to_1440p, fps_only}), {1920, 1080, 60, true, false},
     expected_configuration(std::nullopt, rate(5994, 100), HdrState::Enabled),
     {{"Warning", "Veltrane is configured to change resolution automatically, but the \"Optimize game settings\" is not set in the client! Resolution will not be changed."},
      trying,
      {"Warning", skip_sops + mixed_text(to_1440p)},
      {"Info", "Remapping requested display mode. Entry:\n" + mixed_text(fps_only)}}},
    {"requested FPS take no decimals", remapping({fps_with_decimals, to_1440p}), full_hd_sops, configuration_failed {},
     {trying, {"Error", refresh_pattern_error("59.94", false)}, {"Error", "Failed to parse remapping entry from:\n" + mixed_text(fps_with_decimals)}}},
    {"an entry without a final value fails even unmatched", remapping({no_final}), full_hd_sops, configuration_failed {},
     {trying, {"Error", "At least one final value must be set for remapping display modes! Entry:\n" + mixed_text(no_final)}}},
    {"resolution-only list ignores frame-rate fields", resolution_only_video, full_hd_sops,
     expected_configuration(PixelSize {2560, 1440}, rate(5994, 100), HdrState::Enabled),
     {trying, {"Info", "Remapping requested display mode. Entry:\n  - requested resolution: 1920x1080\n  - final resolution: 2560x1440\n"}}},
    {"refresh-rate-only list ignores resolution fields", refresh_only_video, {1920, 1080, 60, false, false},
     expected_configuration(std::nullopt, rate(144, 1), HdrState::Disabled),
     {trying, {"Info", "Remapping requested display mode. Entry:\n  - requested FPS: 60\n  - final refresh rate: 144"}}},
  };
  run_cases(cases);
}
