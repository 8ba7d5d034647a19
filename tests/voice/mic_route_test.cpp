// The isolated microphone route on a private PulseAudio server.
#include "voice/mic_route.h"

#include "voice/command_runner.h"

#include "voice_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using sonobus::audio::MicRoute;
using sonobus::audio::PactlBackend;
using testing::ElementsAre;
using testing::IsEmpty;
using voice_test::modules_of;

namespace {

  const std::string mic_sink_arguments =
    "sink_name=qlm-veltrane-mic rate=48000 channels=2 sink_properties=device.description=Quillmere_Mic";
  const std::string out_sink_arguments =
    "sink_name=qlm-sonobus-out rate=48000 channels=2 sink_properties=device.description=SonoBus_Out";
  const std::string loopback_arguments =
    "source=qlm-sonobus-out.monitor sink=qlm-veltrane-mic latency_msec=5 source_dont_move=true sink_dont_move=true";

  // The real pactl, with every command it is asked to run kept.
  struct recording_backend {
    std::vector<std::vector<std::string>> commands;
    PactlBackend backend {[this](const std::vector<std::string> &args) {
      commands.push_back(args);
      return sonobus::audio::run_pactl(args);
    }};

    bool only_snapshots() const {
      for (const auto &command : commands) {
        if (command.front() == "load-module" || command.front() == "unload-module") {
          return false;
        }
      }
      return true;
    }
  };

  class mic_route: public testing::Test {
  protected:
    void SetUp() override {
      pulse = std::make_unique<test_support::private_pulse>();
      ASSERT_TRUE(pulse->running()) << pulse->failure();
      load("module-null-sink sink_name=speakers");
    }

    std::string load(const std::string &module) {
      int status = -1;
      auto index = pulse->pactl("load-module " + module, &status);
      EXPECT_EQ(status, 0) << index;
      return index;
    }

    std::vector<std::string> all_modules() { return voice_test::pactl_lines(*pulse, "list short modules"); }

    std::unique_ptr<test_support::private_pulse> pulse;
    MicRoute route;
  };

}  // namespace

TEST_F(mic_route, FreshServerGetsBothSinksThenTheLoopback) {
  recording_backend recording;
  ASSERT_TRUE(route.connect(recording.backend)) << route.last_error();
  EXPECT_THAT(modules_of(*pulse, "module-null-sink"),
              ElementsAre("sink_name=speakers", mic_sink_arguments, out_sink_arguments));
  EXPECT_THAT(modules_of(*pulse, "module-loopback"), ElementsAre(loopback_arguments));
  ASSERT_TRUE(route.loopback_module().has_value());
  EXPECT_EQ(route.last_error(), "");

  // Five snapshot commands, the two sinks (microphone first), five, the loopback, five.
  ASSERT_EQ(recording.commands.size(), 18u);
  EXPECT_EQ(recording.commands[5][1], "module-null-sink");
  EXPECT_EQ(recording.commands[5][2], "sink_name=qlm-veltrane-mic");
  EXPECT_EQ(recording.commands[6][2], "sink_name=qlm-sonobus-out");
  EXPECT_EQ(recording.commands[12][1], "module-loopback");
}

TEST_F(mic_route, StandingRouteIsReusedWithSnapshotsOnly) {
  auto backend = sonobus::audio::microphone_backend();
  ASSERT_TRUE(route.connect(backend)) << route.last_error();
  const auto loopback = route.loopback_module();

  recording_backend recording;
  ASSERT_TRUE(route.connect(recording.backend)) << route.last_error();
  EXPECT_EQ(recording.commands.size(), 5u);
  EXPECT_TRUE(recording.only_snapshots());
  EXPECT_EQ(route.loopback_module(), loopback);
}

TEST_F(mic_route, SinksLeftByAnEarlierRunAreReused) {
  load("module-null-sink " + mic_sink_arguments);
  load("module-null-sink " + out_sink_arguments);
  recording_backend recording;
  ASSERT_TRUE(route.connect(recording.backend)) << route.last_error();
  int loads = 0;
  for (const auto &command : recording.commands) {
    loads += command.front() == "load-module";
  }
  EXPECT_EQ(loads, 1) << "only the loopback";
  EXPECT_THAT(modules_of(*pulse, "module-loopback"), ElementsAre(loopback_arguments));
}

// Anything else on the reserved names is left exactly as it is.
TEST_F(mic_route, ForeignDevicesOnTheReservedNamesAreRefusedUnchanged) {
  struct refusal {
    const char *name;
    std::vector<std::string> modules;
    std::string error;
  };
  const refusal refusals[] {
    {"foreign loopback",
     {"module-null-sink " + mic_sink_arguments, "module-loopback source=speakers.monitor sink=qlm-veltrane-mic"},
     "An unexpected loopback feeds the reserved microphone sink."},
    {"remap sink", {"module-remap-sink sink_name=qlm-veltrane-mic master=speakers"},
     "A reserved microphone name belongs to an incompatible audio device."},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(r.name);
    pulse = std::make_unique<test_support::private_pulse>();
    ASSERT_TRUE(pulse->running()) << pulse->failure();
    load("module-null-sink sink_name=speakers");
    for (const auto &module : r.modules) {
      load(module);
    }
    MicRoute fresh;
    auto backend = sonobus::audio::microphone_backend();
    const auto before = all_modules();
    EXPECT_FALSE(fresh.connect(backend));
    EXPECT_EQ(fresh.last_error(), r.error);
    EXPECT_EQ(all_modules(), before);
    EXPECT_FALSE(fresh.loopback_module().has_value());
  }
}

TEST_F(mic_route, OldRouteLoopbacksAreReplacedByOne) {
  load("module-null-sink " + mic_sink_arguments);
  load("module-null-sink " + out_sink_arguments);
  const auto first = load("module-loopback " + loopback_arguments);
  const auto second = load("module-loopback source=qlm-sonobus-out.monitor sink=qlm-veltrane-mic");
  auto backend = sonobus::audio::microphone_backend();
  ASSERT_TRUE(route.connect(backend)) << route.last_error();
  EXPECT_THAT(modules_of(*pulse, "module-loopback"), ElementsAre(loopback_arguments));
  ASSERT_TRUE(route.loopback_module().has_value());
  const auto index = std::to_string(*route.loopback_module());
  EXPECT_NE(index + "\n", first);
  EXPECT_NE(index + "\n", second);
}

TEST_F(mic_route, DisconnectRemovesOnlyTheLoopback) {
  auto backend = sonobus::audio::microphone_backend();
  ASSERT_TRUE(route.connect(backend)) << route.last_error();
  ASSERT_TRUE(route.disconnect(backend)) << route.last_error();
  EXPECT_THAT(modules_of(*pulse, "module-loopback"), IsEmpty());
  EXPECT_EQ(modules_of(*pulse, "module-null-sink").size(), 3u);
  EXPECT_FALSE(route.loopback_module().has_value());

  recording_backend recording;
  EXPECT_TRUE(route.disconnect(recording.backend));
  EXPECT_THAT(recording.commands, IsEmpty()) << "nothing recorded, nothing to ask";
}

TEST_F(mic_route, LoopbackUnloadedByAnotherClientIsForgotten) {
  auto backend = sonobus::audio::microphone_backend();
  ASSERT_TRUE(route.connect(backend)) << route.last_error();
  pulse->pactl("unload-module " + std::to_string(*route.loopback_module()));
  recording_backend recording;
  EXPECT_TRUE(route.disconnect(recording.backend)) << route.last_error();
  EXPECT_TRUE(recording.only_snapshots());
  EXPECT_FALSE(route.loopback_module().has_value());
}

TEST_F(mic_route, RestartedServerIsRebuilt) {
  auto backend = sonobus::audio::microphone_backend();
  ASSERT_TRUE(route.connect(backend)) << route.last_error();

  pulse = std::make_unique<test_support::private_pulse>();
  ASSERT_TRUE(pulse->running()) << pulse->failure();
  recording_backend recording;
  EXPECT_TRUE(route.disconnect(recording.backend)) << "the loopback went with the old server";
  EXPECT_TRUE(recording.only_snapshots());

  ASSERT_TRUE(route.connect(backend)) << route.last_error();
  EXPECT_THAT(modules_of(*pulse, "module-loopback"), ElementsAre(loopback_arguments));

  // Connecting again after a restart, without a disconnect in between, rebuilds too.
  pulse = std::make_unique<test_support::private_pulse>();
  ASSERT_TRUE(pulse->running()) << pulse->failure();
  ASSERT_TRUE(route.connect(backend)) << route.last_error();
  EXPECT_THAT(modules_of(*pulse, "module-loopback"), ElementsAre(loopback_arguments));
}

TEST_F(mic_route, UnreachableServerFailsWithTheStepsMessage) {
  auto backend = sonobus::audio::microphone_backend();
  ASSERT_TRUE(route.connect(backend)) << route.last_error();
  pulse->kill();
  EXPECT_FALSE(route.disconnect(backend));
  EXPECT_EQ(route.last_error(), "Unable to inspect the microphone link during disconnect.");
  EXPECT_TRUE(route.loopback_module().has_value()) << "kept for a later try";
  EXPECT_FALSE(route.connect(backend));
  EXPECT_EQ(route.last_error(), "Unable to inspect the audio server.");
}
