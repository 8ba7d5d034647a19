// Which encoder and capture layout a stream request gets, and which requests are refused.
#include "audio/stream_layout.h"

#include "audio/audio_requests.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using audio::config_t;
using testing::ElementsAre;

using test_requests::custom;
using test_requests::request;

TEST(StreamLayout, ChannelCountAndQualityPickTheRow) {
  struct row {
    int channels;
    bool high_quality;
    int index;
  } cases[] {{2, false, 0}, {2, true, 1}, {6, false, 2}, {6, true, 3}, {8, false, 4}, {8, true, 5},
             {4, false, 0}, {4, true, 0}, {0, true, 0}, {-6, false, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(audio::stream_config_index(c.channels, c.high_quality), c.index) << c.channels << c.high_quality;
  }
}

TEST(StreamLayout, RowsGiveStreamsBitrateAndFrameSize) {
  auto hq51 = audio::resolve_layout(request(6, true, 5));
  ASSERT_TRUE(hq51);
  EXPECT_EQ(hq51->channel_count, 6);
  EXPECT_EQ(hq51->streams, 6);
  EXPECT_EQ(hq51->coupled_streams, 0);
  EXPECT_EQ(hq51->bitrate, 1536000);
  EXPECT_EQ(hq51->frame_size, 240);
  EXPECT_THAT(hq51->channel_mapping(), ElementsAre(0, 1, 2, 3, 4, 5));

  // A 4-channel request is stereo whatever the quality flag says.
  auto four = audio::resolve_layout(request(4, true, 20));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->channel_count, 2);
  EXPECT_EQ(four->bitrate, 96000);
  EXPECT_EQ(four->frame_size, 960);
  EXPECT_EQ(four->samples_per_frame(), 1920u);
}

TEST(StreamLayout, BitrateIsCutToWhatOnePacketHolds) {
  log_capture log;
  auto at_5ms = audio::resolve_layout(request(8, true, 5));
  auto at_10ms = audio::resolve_layout(request(8, true, 10));
  ASSERT_TRUE(at_5ms && at_10ms);
  EXPECT_EQ(at_5ms->bitrate, 2048000);
  // 1400 bytes less two length bytes for each of the 8 streams, every 10 ms.
  EXPECT_EQ(at_10ms->bitrate, 1107200);
  EXPECT_TRUE(log.contains("Audio bitrate [2048000] does not fit packets of [10] ms; using [1107200]"));
}

TEST(StreamLayout, CustomParametersKeepTheRowsRateAndBitrate) {
  audio::stream_params_t params {6, 4, 2, {0, 1, 4, 5, 2, 3, 0, 0}};
  for (bool high_quality : {false, true}) {
    auto layout = audio::resolve_layout(custom(6, high_quality, params));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->sample_rate, 48000);
    EXPECT_EQ(layout->bitrate, high_quality ? 1536000 : 256000);
    EXPECT_EQ(layout->streams, 4);
    EXPECT_EQ(layout->coupled_streams, 2);
    EXPECT_THAT(layout->channel_mapping(), ElementsAre(0, 1, 4, 5, 2, 3));
  }
}

TEST(StreamLayout, RequestsOutsideTheTablesAreRefusedWithALogLine) {
  log_capture log;
  struct refused {
    config_t config;
    const char *reason;
  } cases[] {
    {custom(8, false, {9, 5, 3, {0, 1, 2, 3, 4, 5, 6, 7}}), "channel count outside 1 to 8 [9]"},
    {custom(2, false, {0, 1, 0, {}}), "channel count outside 1 to 8 [0]"},
    {custom(2, false, {-1, 1, 0, {}}), "channel count outside 1 to 8 [-1]"},
    {custom(6, false, {6, 4, 2, {0, 1, 2, 3, 4, 8, 0, 0}}), "speaker index outside the speaker table [8]"},
    {custom(2, false, {2, 1, 1, {0, 255}}), "speaker index outside the speaker table [255]"},
    {custom(6, false, {6, 0, 0, {0, 1, 2, 3, 4, 5}}), "stream count outside 1 to the channel count [0]"},
    {custom(6, false, {6, 1073741824, 0, {0, 1, 2, 3, 4, 5}}), "stream count outside 1 to the channel count [1073741824]"},
    {custom(6, false, {6, 4, 7, {0, 1, 2, 3, 4, 5}}), "coupled stream count outside 0 to the channel count [7]"},
    {custom(6, false, {6, 4, -1, {0, 1, 2, 3, 4, 5}}), "coupled stream count outside 0 to the channel count [-1]"},
    {request(2, false, 0), "packet duration in milliseconds that Opus cannot code [0]"},
    {request(2, false, 7), "packet duration in milliseconds that Opus cannot code [7]"},
    {request(2, false, -10), "packet duration in milliseconds that Opus cannot code [-10]"},
    {request(8, true, 2000), "packet duration in milliseconds that Opus cannot code [2000]"},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(audio::resolve_layout(c.config)) << c.reason;
    EXPECT_TRUE(log.contains(std::string("Refusing audio request: ") + c.reason)) << c.reason;
  }
  for (int duration : {5, 10, 20, 40, 60, 80, 100, 120}) {
    EXPECT_TRUE(audio::resolve_layout(request(2, false, duration))) << duration;
  }
}
