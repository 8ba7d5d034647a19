// The sound-server control against a private PulseAudio server.
#include "foundation/config.h"
#include "platform/linux/pa_server.h"

#include "support/log_capture.h"
#include "support/private_pulse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using test_support::private_pulse;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::UnorderedElementsAre;

namespace {

  const char *stereo_map = "front-left,front-right";
  const char *surround51_map = "front-left,front-right,front-center,lfe,rear-left,rear-right";
  const char *surround71_map = "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";

  std::string sink(const std::string &name, const std::string &map) {
    return name + "|" + map;
  }

  std::vector<std::string> veltrane_sinks(const private_pulse &pulse) {
    std::vector<std::string> ours;
    for (const auto &entry : test_support::sinks_with_maps(pulse)) {
      if (entry.rfind("sink-veltrane-", 0) == 0) {
        ours.push_back(entry);
      }
    }
    return ours;
  }

  bool no_veltrane_sinks_remain(const private_pulse &pulse) {
    return test_support::eventually([&] { return veltrane_sinks(pulse).empty(); });
  }

  std::unique_ptr<platf::audio_control_t> connect() {
    return platf::create_audio_control();
  }

  // The record is empty when connecting or listing failed.
  std::optional<platf::sink_record> connect_and_list(std::unique_ptr<platf::audio_control_t> &control) {
    control = connect();
    return control ? control->sink_info() : std::nullopt;
  }

}  // namespace

TEST(NullSinkArguments, StereoLineIsExact) {
  const std::uint8_t mapping[] {0, 1};
  EXPECT_EQ(platf::pa::null_sink_arguments("sink-veltrane-stereo", mapping, 2),
            "rate=48000 sink_name=sink-veltrane-stereo format=float channels=2 channel_map=front-left,front-right "
            "sink_properties=device.description=sink-veltrane-stereo");
}

TEST(AudioControl, NoReachableServerGivesNoControl) {
  test_support::point_at_absent_server();
  EXPECT_EQ(connect(), nullptr);
}

TEST(AudioControl, CreatesTheThreeSinksOnAServerWithoutOutputAndUnloadsThem) {
  private_pulse pulse;
  ASSERT_TRUE(pulse.running()) << pulse.failure();
  log_capture log;

  std::unique_ptr<platf::audio_control_t> control;
  auto record = connect_and_list(control);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host_sink, "");
  ASSERT_TRUE(record->virtual_sinks);
  EXPECT_EQ(record->virtual_sinks->stereo, "sink-veltrane-stereo");
  EXPECT_EQ(record->virtual_sinks->surround51, "sink-veltrane-surround51");
  EXPECT_EQ(record->virtual_sinks->surround71, "sink-veltrane-surround71");
  EXPECT_TRUE(log.contains("Couldn't find an active default sink. Continuing with virtual audio only."));

  EXPECT_THAT(veltrane_sinks(pulse), UnorderedElementsAre(sink("sink-veltrane-stereo", stereo_map),
                                                          sink("sink-veltrane-surround51", surround51_map),
                                                          sink("sink-veltrane-surround71", surround71_map)));
  EXPECT_THAT(pulse.pactl("list short sinks"), HasSubstr("float32le 8ch 48000Hz"));

  control.reset();
  EXPECT_TRUE(no_veltrane_sinks_remain(pulse)) << pulse.pactl("list short sinks");
}

TEST(AudioControl, SinksLeftFromAnEarlierRunAreReusedAndUnloaded) {
  private_pulse pulse({"-L", "module-null-sink sink_name=host-output", "-L",
                       std::string("module-null-sink sink_name=sink-veltrane-stereo rate=48000 format=float channels=2 "
                                   "channel_map=") +
                         stereo_map});
  ASSERT_TRUE(pulse.running()) << pulse.failure();

  std::unique_ptr<platf::audio_control_t> control;
  auto record = connect_and_list(control);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host_sink, "host-output");
  EXPECT_TRUE(record->virtual_sinks);
  EXPECT_EQ(veltrane_sinks(pulse).size(), 3u);

  // The stereo sink was found, not loaded again: exactly one more null-sink module per missing sink.
  auto count_null_sinks = [&] {
    return pulse.shell("test $(pactl list short modules | grep -c module-null-sink) -eq 4");
  };
  EXPECT_EQ(count_null_sinks(), 0) << pulse.pactl("list short modules");

  control.reset();
  EXPECT_TRUE(no_veltrane_sinks_remain(pulse)) << pulse.pactl("list short sinks");
  EXPECT_THAT(test_support::sinks_with_maps(pulse), Contains(HasSubstr("host-output|")));
}

TEST(AudioControl, SinksThatCannotBeLoadedLeaveTheRecordWithoutVirtualSinks) {
  // Module loading is refused after start-up; only the stereo sink exists already.
  private_pulse pulse({"--disallow-module-loading", "-L", "module-null-sink sink_name=sink-veltrane-stereo"});
  ASSERT_TRUE(pulse.running()) << pulse.failure();
  log_capture log;

  std::unique_ptr<platf::audio_control_t> control;
  auto record = connect_and_list(control);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->virtual_sinks);
  EXPECT_TRUE(log.contains("Couldn't create virtual sink for surround-51: "));
  EXPECT_TRUE(log.contains("Couldn't create virtual sink for surround-71: "));
  EXPECT_FALSE(log.contains("Couldn't create virtual sink for stereo: "));

  // Only the module that is known gets an unload request (which this server mode
  // acknowledges and ignores); the two that never loaded get none and so no error.
  control.reset();
  EXPECT_FALSE(log.contains("Couldn't unload null-sink"));
}

// A control on a fresh server whose virtual sinks exist.
class ListedControl: public testing::Test {
protected:
  void SetUp() override {
    config::audio.audio_sink.clear();
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    control = connect();
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(control->sink_info());
  }

  private_pulse pulse;
  log_capture log;
  std::unique_ptr<platf::audio_control_t> control;
};

TEST_F(ListedControl, DefaultSinkSwitchIsConfirmedOrRefused) {
  EXPECT_EQ(control->set_default_sink("sink-veltrane-surround51"), 0);
  EXPECT_EQ(pulse.pactl("get-default-sink"), "sink-veltrane-surround51\n");
  EXPECT_TRUE(log.contains("Setting default sink to: [sink-veltrane-surround51]"));

  EXPECT_EQ(control->set_default_sink("no-such-sink"), -1);
  EXPECT_TRUE(log.contains("Couldn't set default-sink [no-such-sink]: "));
  EXPECT_EQ(pulse.pactl("get-default-sink"), "sink-veltrane-surround51\n");

  // The refused name did not become the sink that capture follows.
  const std::uint8_t mapping[] {0, 1};
  auto mic = control->open_microphone(mapping, 2, 48000, 480);
  EXPECT_NE(mic, nullptr);
  EXPECT_TRUE(log.contains("Found default monitor by name: sink-veltrane-surround51.monitor"));
}

TEST_F(ListedControl, ServerDeathFailsLaterRequestsAtOnceAndDestructionEnds) {
  pulse.kill();
  EXPECT_EQ(control->set_default_sink("sink-veltrane-stereo"), -1);
  EXPECT_FALSE(control->sink_info());
  control.reset();
  EXPECT_TRUE(log.contains("Couldn't unload null-sink with index ["));
}

TEST_F(ListedControl, RequestInFlightWhenTheServerDiesFails) {
  pulse.pause();
  auto pending = std::async(std::launch::async, [&] { return control->set_default_sink("sink-veltrane-stereo"); });
  // Whether the request was still waiting or not yet issued, it must come back as a failure.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  pulse.kill();
  EXPECT_EQ(pending.get(), -1);
}
