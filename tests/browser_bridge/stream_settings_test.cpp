// The stream request's bounds and checks in their order, and the profile
// chosen between the browser's list and what the encoders offer.
#include "browser/stream_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

  using nlohmann::json;

  json request_with(const json &changes) {
    json request {{"app", 1}, {"width", 1280}, {"height", 720}, {"fps", 60}, {"bitrate", 10000}};
    for (const auto &[name, value] : changes.items()) {
      if (value.is_null()) {
        request.erase(name);
      }
      else {
        request[name] = value;
      }
    }
    return request;
  }

  // The raised text, or "" when the request parses.
  std::string outcome(const json &request) {
    try {
      browser::parse_stream_settings(request);
      return "";
    }
    catch (const json::exception &) {
      return "json error";
    }
    catch (const std::invalid_argument &error) {
      return error.what();
    }
  }

}  // namespace

TEST(StreamSettings, RequestChecks) {
  const struct {
    json changes;
    std::string expected;
  } cases[] = {
    {{{"width", 3840}, {"height", 2160}}, ""},
    {{{"width", 3842}}, "Invalid integer"},
    {{{"width", 639}}, "Integer outside range"},
    {{{"width", -2}}, "Integer outside range"},
    {{{"width", 1280.0}}, "Invalid integer"},
    {{{"width", "1280"}}, "Invalid integer"},
    {{{"width", 1281}}, "Dimensions must be even"},
    // Evenness is checked last, after every member was read.
    {{{"width", 1281}, {"adaptiveBitrate", "yes"}}, "Invalid adaptive bitrate preference"},
    {{{"app", 0}}, "Integer outside range"},
    {{{"app", 2147483647}}, ""},
    {{{"app", nullptr}}, "json error"},
    {{{"fps", 121}}, "Invalid integer"},
    {{{"bitrate", 999}}, "Integer outside range"},
    {{{"bitrate", 80000}}, ""},
    {{{"videoFormat", 2}}, "Invalid integer"},
    {{{"supportedProfiles", json::array()}, {"presentation", "sdr"}}, ""},
    {{{"supportedProfiles", {"h264-high", "hevc-main", "av1-main", "hevc-main10", "h264-high"}}, {"presentation", "sdr"}},
     "Invalid browser profile list"},
    {{{"supportedProfiles", "h264-high"}, {"presentation", "sdr"}}, "Invalid browser profile list"},
    {{{"supportedProfiles", {"h264-high", "h264-high"}}, {"presentation", "sdr"}}, "Duplicate browser profile"},
    {{{"supportedProfiles", {"H264-high"}}, {"presentation", "sdr"}}, "Unknown browser video profile"},
    {{{"supportedProfiles", {1}}, {"presentation", "sdr"}}, "Invalid browser profile"},
    {{{"supportedProfiles", {"h264-high"}}}, "Browser presentation must request SDR"},
    {{{"supportedProfiles", {"h264-high"}}, {"presentation", "hdr"}}, "Browser presentation must request SDR"},
    {{{"presentation", "hdr"}}, ""},  // ignored without a profile list
    {{{"adaptiveBitrate", 1}}, "Invalid adaptive bitrate preference"},
    {{{"adaptiveBitrate", "true"}}, "Invalid adaptive bitrate preference"},
    {{{"adaptiveBitrate", false}}, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(outcome(request_with(c.changes)), c.expected) << c.changes.dump();
  }
  EXPECT_EQ(outcome(json::array()), "json error");
}

TEST(StreamSettings, IntegerReaderSplitsItsTwoErrors) {
  const json object {{"big", 18446744073709551615ULL}, {"negative", -5}, {"low", 3}, {"null", nullptr}};
  EXPECT_THROW(browser::json_int_in_range(object, "missing", 0, 10), json::out_of_range);
  EXPECT_THROW(browser::json_int_in_range(json::array(), "x", 0, 10), json::type_error);
  const struct {
    const char *name;
    const char *expected;
  } cases[] = {{"big", "Invalid integer"}, {"negative", "Integer outside range"}, {"low", "Integer outside range"}, {"null", "Invalid integer"}};
  for (const auto &c : cases) {
    try {
      browser::json_int_in_range(object, c.name, 5, 10);
      ADD_FAILURE() << c.name;
    }
    catch (const std::invalid_argument &error) {
      EXPECT_STREQ(error.what(), c.expected) << c.name;
    }
  }
}

TEST(StreamSettings, DefaultsFollowTheVideoFormat) {
  const auto h264 = browser::parse_stream_settings(request_with({}));
  EXPECT_EQ(h264.video_profile, "h264-high");
  EXPECT_EQ(h264.bit_depth, 8);
  EXPECT_FALSE(h264.has_supported_profiles);
  const auto hevc = browser::parse_stream_settings(request_with({{"videoFormat", 1}}));
  EXPECT_EQ(hevc.video_profile, "hevc-main10");
  EXPECT_EQ(hevc.bit_depth, 10);
  EXPECT_EQ(hevc.video_format, 1);
}

TEST(StreamSettings, OfferedProfiles) {
  using list = std::vector<std::string>;
  EXPECT_EQ(browser::supported_profile_list(1, 1).get<list>(), list {"h264-high"});
  EXPECT_EQ(browser::supported_profile_list(2, 1).get<list>(), (list {"hevc-main", "h264-high"}));
  EXPECT_EQ(browser::supported_profile_list(3, 3).get<list>(), (list {"hevc-main10", "hevc-main", "av1-main", "h264-high"}));
}

TEST(StreamSettings, NegotiationTakesTheBrowsersFirstOfferedProfile) {
  const struct {
    json changes;
    int hevc_mode;
    int av1_mode;
    std::string profile;  // empty: nothing in common
    int video_format;
    int bit_depth;
  } cases[] = {
    {{{"videoFormat", 1}}, 3, 1, "hevc-main10", 1, 10},
    {{{"videoFormat", 1}}, 2, 1, "", 1, 10},
    {{}, 1, 1, "h264-high", 0, 8},
    {{{"supportedProfiles", {"av1-main", "h264-high"}}, {"presentation", "sdr"}}, 1, 1, "h264-high", 0, 8},
    {{{"supportedProfiles", {"av1-main", "h264-high"}}, {"presentation", "sdr"}}, 1, 2, "av1-main", 2, 8},
    {{{"supportedProfiles", {"av1-main", "h264-high"}}, {"presentation", "sdr"}}, 1, 3, "av1-main", 2, 8},
    {{{"supportedProfiles", {"hevc-main", "hevc-main10"}}, {"presentation", "sdr"}}, 3, 1, "hevc-main", 1, 8},
    {{{"supportedProfiles", json::array()}, {"presentation", "sdr"}}, 3, 3, "", 0, 8},
  };
  for (const auto &c : cases) {
    auto settings = browser::parse_stream_settings(request_with(c.changes));
    const auto before = settings.video_profile;
    const bool chosen = browser::negotiate_profile(settings, c.hevc_mode, c.av1_mode);
    EXPECT_EQ(chosen, !c.profile.empty()) << c.changes.dump();
    EXPECT_EQ(settings.video_profile, chosen ? c.profile : before) << c.changes.dump();
    EXPECT_EQ(settings.video_format, c.video_format) << c.changes.dump();
    EXPECT_EQ(settings.bit_depth, c.bit_depth) << c.changes.dump();
  }
}
