#include "foundation/config.h"
#include "stream/decimal_text.h"
#include "stream/launch_session.h"
#include "stream/neighbours.h"

#include <gtest/gtest.h>

#include <map>

namespace {

  using query_t = std::map<std::string, std::string>;

  const std::string key_hex = "00112233445566778899AABBCCDDEEFF";

  query_t launch_query(query_t extra = {}) {
    query_t query {{"rikey", key_hex}, {"rikeyid", "1"}};
    for (auto &[name, value] : extra) {
      query[name] = value;
    }
    return query;
  }

  rtsp_stream::launch_session_ptr build(const query_t &query, bool host_audio = false) {
    return rtsp_stream::build_launch_session(host_audio, rtsp_stream::query_lookup(query));
  }

  TEST(DecimalFromText, ReadsDigitsWithoutCheckingThem) {
    struct case_t {
      const char *text;
      std::int64_t value;
    } cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"-17", -17},
      {"-", 0},
      {"196610", 196610},
      // Not checked: every character counts as (c - '0') at its place.
      {"1a", 10 + ('a' - '0')},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(util::decimal_from_text(c.text), c.value) << c.text;
    }
    // Far too many digits wrap around instead of overflowing.
    (void) util::decimal_from_text(std::string(400, '9'));
  }

  TEST(LeadingInt, ReadsLikeTheModeParts) {
    struct case_t {
      const char *text;
      int value;
    } cases[] = {{"1920", 1920}, {" +60", 60}, {"-5x", -5}, {"abc", 0}, {"", 0}, {"99999999999", 2147483647}};
    for (const auto &c : cases) {
      EXPECT_EQ(util::leading_int(c.text), c.value) << c.text;
    }
  }

  TEST(BuildLaunchSession, ModeParts) {
    struct case_t {
      std::optional<std::string> mode;
      int width, height, fps;
    } cases[] = {
      {"1920x1080x60", 1920, 1080, 60},
      {"1280x720", 1280, 720, 0},
      {std::nullopt, 0, 0, 0},
      {"garbage", 0, 0, 0},
      {"800x600x30x99", 800, 600, 30},
    };
    for (const auto &c : cases) {
      auto query = launch_query();
      if (c.mode) {
        query["mode"] = *c.mode;
      }
      auto record = build(query);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->width, c.width) << c.mode.value_or("(none)");
      EXPECT_EQ(record->height, c.height);
      EXPECT_EQ(record->fps, c.fps);
    }
  }

  TEST(BuildLaunchSession, KeyAndKeyId) {
    auto record = build(launch_query());
    ASSERT_TRUE(record);
    const std::vector<std::uint8_t> key {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(record->aes_key, key);
    std::vector<std::uint8_t> iv(16, 0);
    iv[3] = 1;
    EXPECT_EQ(record->aes_iv, iv);

    record = build(launch_query({{"rikeyid", "-1"}}));
    ASSERT_TRUE(record);
    EXPECT_EQ(std::vector<std::uint8_t>(record->aes_iv.begin(), record->aes_iv.begin() + 4),
              (std::vector<std::uint8_t> {0xFF, 0xFF, 0xFF, 0xFF}));
  }

  TEST(BuildLaunchSession, KeysOfAnotherLengthOrNotHexAreRefused) {
    for (const char *rikey : {"", "0011", "00112233445566778899AABBCCDDEEFF00", "zz112233445566778899AABBCCDDEEFF"}) {
      EXPECT_FALSE(build(launch_query({{"rikey", rikey}}))) << rikey;
    }
  }

  TEST(BuildLaunchSession, RequiredArgumentsMissing) {
    EXPECT_THROW(build({{"rikey", key_hex}}), std::out_of_range);
    EXPECT_THROW(build({{"rikeyid", "1"}}), std::out_of_range);
  }

  TEST(BuildLaunchSession, DefaultsAndFlags) {
    auto record = build(launch_query(), true);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->host_audio);
    EXPECT_EQ(record->surround_info, 196610);
    EXPECT_EQ(record->surround_info & 0xFFFF, 2);
    EXPECT_EQ(record->client_unique_id, "unknown");
    EXPECT_EQ(record->surround_params, "");
    EXPECT_FALSE(record->hdr_enabled);
    EXPECT_FALSE(record->sops_enabled);
    EXPECT_FALSE(record->rtsp_cipher);
    EXPECT_EQ(record->rtsp_url_scheme, "rtsp://");
    EXPECT_EQ(record->ping_payload.size(), 16u);
    EXPECT_EQ(record->ping_payload.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    record = build(launch_query({{"hdrMode", "1"}, {"sops", "1"}, {"gcmap", "3"}, {"appid", "7"}, {"uniqueid", "abc"},
                                 {"surroundParams", "660012345"}, {"surroundAudioInfo", "393222"}}));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->hdr_enabled);
    EXPECT_TRUE(record->sops_enabled);
    EXPECT_EQ(record->gcmap, 3);
    EXPECT_EQ(record->appid, 7);
    EXPECT_EQ(record->client_unique_id, "abc");
    EXPECT_EQ(record->surround_params, "660012345");
    EXPECT_EQ(record->surround_info & 0xFFFF, 6);
  }

  TEST(BuildLaunchSession, CoreVersionChoosesEncryptedRtsp) {
    struct case_t {
      std::optional<std::string> corever;
      bool encrypted;
    } cases[] = {{"1", true}, {"2", true}, {"0", false}, {std::nullopt, false}, {"-1", false}};
    for (const auto &c : cases) {
      auto query = launch_query();
      if (c.corever) {
        query["corever"] = *c.corever;
      }
      auto record = build(query);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->rtsp_cipher.has_value(), c.encrypted) << c.corever.value_or("(none)");
      EXPECT_EQ(record->rtsp_url_scheme, c.encrypted ? "rtspenc://" : "rtsp://");
      EXPECT_EQ(record->rtsp_iv_counter, 0u);
    }
  }

  TEST(BuildLaunchSession, ClipboardSessionNeedsKeyboardInput) {
    const bool keyboard = config::input.keyboard;
    config::input.keyboard = true;
    auto record = build(launch_query({{"clipboard", "1"}}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->clipboard_session_id.size(), 16u);
    EXPECT_TRUE(build(launch_query({{"clipboard", "0"}}))->clipboard_session_id.empty());

    config::input.keyboard = false;
    EXPECT_TRUE(build(launch_query({{"clipboard", "1"}}))->clipboard_session_id.empty());
    config::input.keyboard = keyboard;
  }

  TEST(BuildLaunchSession, EveryRecordIsNew) {
    auto first = build(launch_query());
    auto second = build(launch_query());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->id, first->id + 1);
    EXPECT_NE(first->ping_payload, second->ping_payload);
  }

}  // namespace
