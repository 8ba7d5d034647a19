// Recording a sink's monitor through the sound-server control.
#include "foundation/config.h"
#include "platform/linux/pa_record_stream.h"
#include "platform/linux/pa_server.h"

#include "support/log_capture.h"
#include "support/private_pulse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using test_support::private_pulse;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

  const std::uint8_t stereo[] {0, 1};
  const std::uint8_t surround71[] {0, 1, 2, 3, 4, 5, 6, 7};

  class MonitorCapture: public testing::Test {
  protected:
    void SetUp() override {
      config::audio.audio_sink.clear();
      ASSERT_TRUE(pulse.running()) << pulse.failure();
      control = platf::create_audio_control();
      ASSERT_NE(control, nullptr);
      ASSERT_TRUE(control->sink_info());
    }
    void TearDown() override { config::audio.audio_sink.clear(); }

    // A "microphone" the server would pick as its default source.
    private_pulse pulse {{"-L", "module-null-source source_name=microphone"}};
    std::unique_ptr<platf::audio_control_t> control;
  };

}  // namespace

TEST_F(MonitorCapture, ConfiguredSinkWinsOverTheDefaultedOne) {
  log_capture log;
  ASSERT_EQ(control->set_default_sink("sink-veltrane-surround51"), 0);
  config::audio.audio_sink = "sink-veltrane-stereo";

  auto mic = control->open_microphone(stereo, 2, 48000, 480);
  ASSERT_NE(mic, nullptr);
  EXPECT_TRUE(log.contains("Found default monitor by name: sink-veltrane-stereo.monitor"));
  EXPECT_THAT(test_support::recorded_sources(pulse), ElementsAre("sink-veltrane-stereo.monitor"));
}

TEST_F(MonitorCapture, WithoutConfigurationTheDefaultedSinkIsRecorded) {
  ASSERT_EQ(control->set_default_sink("sink-veltrane-surround51"), 0);
  auto mic = control->open_microphone(surround71, 6, 48000, 240);
  ASSERT_NE(mic, nullptr);
  EXPECT_THAT(test_support::recorded_sources(pulse), ElementsAre("sink-veltrane-surround51.monitor"));
}

TEST_F(MonitorCapture, AnUnknownConfiguredSinkRecordsNothingElse) {
  log_capture log;
  config::audio.audio_sink = "no-such-sink";
  EXPECT_EQ(control->open_microphone(stereo, 2, 48000, 480), nullptr);
  EXPECT_TRUE(log.contains("Couldn't get pulseaudio sink info for [no-such-sink]: "));
  EXPECT_TRUE(log.contains("Couldn't find the monitor of sink [no-such-sink]"));
  EXPECT_FALSE(log.contains("Found default monitor by name"));
  EXPECT_THAT(test_support::recorded_sources(pulse), IsEmpty());
}

TEST_F(MonitorCapture, ReadsFillWholeFramesUntilTheServerGoes) {
  log_capture log;
  ASSERT_EQ(control->set_default_sink("sink-veltrane-surround71"), 0);
  auto mic = control->open_microphone(surround71, 8, 48000, 240);
  ASSERT_NE(mic, nullptr);

  std::vector<float> frame(240 * 8, 1.0f);
  EXPECT_EQ(mic->read_samples(frame), platf::capture_status::captured);
  // Nothing plays into the sink, so the whole frame is the monitor's silence.
  EXPECT_THAT(frame, testing::Each(0.0f));

  // Samples the client library had already buffered may still come out;
  // the read after them must fail rather than wait for a server that is gone.
  pulse.kill();
  auto status = platf::capture_status::captured;
  for (int read = 0; read < 100 && status == platf::capture_status::captured; ++read) {
    status = mic->read_samples(frame);
  }
  EXPECT_EQ(status, platf::capture_status::failed);
  EXPECT_TRUE(log.contains("pa_simple_read() failed: "));
}

TEST(MonitorCaptureWithoutSinks, NoSinkAtAllRecordsNothing) {
  private_pulse pulse({"-L", "module-null-source source_name=microphone"});
  ASSERT_TRUE(pulse.running()) << pulse.failure();
  config::audio.audio_sink.clear();
  log_capture log;

  // No sink_info: the server has no sink, so there is neither a defaulted nor a default one.
  auto control = platf::create_audio_control();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->open_microphone(stereo, 2, 48000, 480), nullptr);
  EXPECT_TRUE(log.contains("Couldn't find a sink to record"));
  EXPECT_THAT(test_support::recorded_sources(pulse), IsEmpty());
}

TEST(RecordStreamLayout, LayoutsOutsideTheSpeakerTableAreRefused) {
  log_capture log;
  const std::uint8_t beyond_table[] {0, 8};
  const std::uint8_t nine[] {0, 1, 2, 3, 4, 5, 6, 7, 0};
  struct refused {
    std::span<const std::uint8_t> mapping;
    int channels;
  } cases[] {
    {beyond_table, 2},
    {nine, 9},
    {stereo, 0},
    {stereo, 3},  // more channels than mapping entries
  };
  for (const auto &c : cases) {
    EXPECT_EQ(platf::pa::open_record_stream(c.mapping, c.channels, 48000, 480, "sink-veltrane-stereo.monitor"), nullptr)
      << c.channels;
  }
  EXPECT_EQ(log.count("does not fit the speaker table"), 4);
}
