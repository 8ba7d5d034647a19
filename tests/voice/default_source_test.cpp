// The default-source switch and the stream mover on a private sound server.
#include "companion_fixture.h"

#include "voice/companion_state.h"
#include "voice/sink_input_mover.h"

#include "playback.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using voice_test::companion_test;

namespace {

  class default_source_switch: public companion_test {
  protected:
    void switch_default_source() {
      auto &state = sonobus::companion_state();
      std::lock_guard lock {state.mutex};
      state.routing_active = false;
      state.switch_default_source();
    }
  };

}  // namespace

TEST_F(default_source_switch, SwitchedOffRunsNothing) {
  config::voice.sonobus_set_default_source = false;
  voice_test::fake_pactl pactl;
  switch_default_source();
  EXPECT_THAT(pactl.calls(), IsEmpty());
}

TEST_F(default_source_switch, TargetAlreadyDefaultIsOnlyRead) {
  config::voice.sonobus_default_source = "speakers.monitor";
  voice_test::fake_pactl pactl;
  log_capture log;
  switch_default_source();
  EXPECT_THAT(pactl.calls(), ElementsAre("get-default-source"));
  EXPECT_EQ(log.text(), "");
}

TEST_F(default_source_switch, OutputDeviceMonitorIsTheLastChoice) {
  struct fallback {
    const char *output_device;
    const char *default_after;
  };
  pulse.pactl("load-module module-null-sink sink_name=headset");
  for (const auto &c : {fallback {"headset", "headset.monitor"}, fallback {"speakers.monitor", "speakers.monitor"}}) {
    pulse.pactl("set-default-source speakers.monitor");
    config::voice.sonobus_output_device = c.output_device;
    switch_default_source();
    EXPECT_EQ(voice_test::default_source(pulse), c.default_after) << c.output_device;
  }
}

TEST_F(default_source_switch, UnknownTargetIsTriedThreeTimes) {
  config::voice.sonobus_output_device = "no-such-device";
  voice_test::fake_pactl pactl;
  log_capture log;
  switch_default_source();
  const auto calls = pactl.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set-default-source no-such-device"), 3);
  EXPECT_TRUE(log.contains("Warning: Sonobus: failed to switch default source to 'no-such-device'.")) << log.text();
  EXPECT_EQ(voice_test::default_source(pulse), "speakers.monitor");
}

TEST_F(companion_test, MoverWaitsForTheStreamedSinkToBeTheDefault) {
  pulse.pactl("load-module module-null-sink sink_name=sink-veltrane-stereo");
  pulse.pactl("load-module module-null-sink sink_name=qlm-sonobus-out");
  // Not on the default sink: the server itself moves streams of the old
  // default along when the default changes.
  pulse.pactl("load-module module-null-sink sink_name=headphones");
  voice_test::playback music {"headphones", "/dev/zero"};
  voice_test::playback voice {"qlm-sonobus-out", "/dev/zero"};
  ASSERT_TRUE(test_support::eventually([] { return voice_test::sinks_of_streams().size() == 2; }));

  voice_test::fake_pactl pactl;
  log_capture log;
  sonobus::schedule_move_sink_inputs("sink-veltrane-stereo");
  auto default_sink_reads = [&] {
    const auto calls = pactl.calls();
    return std::count(calls.begin(), calls.end(), "get-default-sink");
  };
  ASSERT_TRUE(test_support::eventually([&] { return default_sink_reads() >= 3; }));
  EXPECT_THAT(voice_test::sinks_of_streams(), UnorderedElementsAre("headphones", "qlm-sonobus-out"))
    << "nothing moves while another sink is the default";

  pulse.pactl("set-default-sink sink-veltrane-stereo");
  EXPECT_TRUE(test_support::eventually([] {
    const auto sinks = voice_test::sinks_of_streams();
    return std::count(sinks.begin(), sinks.end(), "sink-veltrane-stereo") == 1;
  })) << log.text();
  EXPECT_THAT(voice_test::sinks_of_streams(), UnorderedElementsAre("sink-veltrane-stereo", "qlm-sonobus-out"))
    << "the companion's own stream stays where it is";
  EXPECT_TRUE(test_support::eventually(
    [&] { return log.contains("Info: Sonobus: moved 1 sink input(s) to 'sink-veltrane-stereo'."); }));
}

TEST_F(companion_test, MoverPassSkipsExcludedSinksAndStopsWhenCancelled) {
  pulse.pactl("load-module module-null-sink sink_name=sink-veltrane-stereo");
  voice_test::playback music {"speakers", "/dev/zero"};
  voice_test::playback streamed {"sink-veltrane-stereo", "/dev/zero"};
  ASSERT_TRUE(test_support::eventually([] { return voice_test::sinks_of_streams().size() == 2; }));

  // A pass whose generation is no longer current moves nothing.
  const auto stale = sonobus::move_generation.load();
  ++sonobus::move_generation;
  const auto cancelled = sonobus::move_sink_inputs("sink-veltrane-stereo", stale);
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.moved, 0);

  const auto pass = sonobus::move_sink_inputs("sink-veltrane-stereo", sonobus::move_generation.load());
  EXPECT_TRUE(pass.ok && pass.inputs_listed);
  EXPECT_EQ(pass.candidates, 1);
  EXPECT_EQ(pass.moved, 1);

  log_capture log;
  const auto missing = sonobus::move_sink_inputs("no-such-sink", sonobus::move_generation.load());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(log.contains("Warning: Sonobus: target sink 'no-such-sink' not found; skipping sink-input move."));
}
