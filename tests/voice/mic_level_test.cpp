// The microphone level test, recording the companion microphone of a
// private sound server.
#include "voice/mic_test.h"

#include "voice/mic_route.h"

#include "playback.h"
#include "voice_test_support.h"

#include "foundation/config.h"
#include "support/log_capture.h"
#include "support/private_pulse.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

  // 3 s of a full-scale wave, stereo float at 48 kHz.
  std::string write_wave(const test_support::temp_directory &dir, const std::string &name, float (*wave)(int)) {
    const auto path = (dir / name).string();
    std::ofstream out {path, std::ios::binary};
    for (int frame = 0; frame < 48000 * 3; ++frame) {
      const float value = wave(frame);
      out.write(reinterpret_cast<const char *>(&value), sizeof(value));
      out.write(reinterpret_cast<const char *>(&value), sizeof(value));
    }
    return path;
  }

  float square(int frame) {
    return (frame / 48) % 2 ? 1.0f : -1.0f;  // 500 Hz
  }

  float sine(int frame) {
    return float(std::sin(2.0 * M_PI * 500.0 * frame / 48000.0));
  }

  int test_recordings(const test_support::private_pulse &pulse) {
    int count = 0;
    for (const auto &line : voice_test::pactl_lines(pulse, "list source-outputs")) {
      count += line.find("media.name = \"veltrane-test-mic\"") != std::string::npos;
    }
    return count;
  }

  class mic_level: public testing::Test {
  protected:
    void SetUp() override {
      ASSERT_TRUE(pulse.running()) << pulse.failure();
      auto backend = sonobus::audio::microphone_backend();
      ASSERT_TRUE(route.connect(backend)) << route.last_error();
      pulse.pactl("load-module module-null-sink sink_name=speakers");
    }
    void TearDown() override { sonobus::test_mic_stop(); }

    test_support::private_pulse pulse;
    test_support::temp_directory dir {"voice-mic-level"};
    sonobus::audio::MicRoute route;
  };

  bool level_settles_in(float low, float high) {
    return test_support::eventually([&] {
      const float level = sonobus::test_mic_level();
      return level >= low && level <= high;
    });
  }

}  // namespace

TEST_F(mic_level, LevelIsTheRmsOfWhatTheMicrophoneCarries) {
  ASSERT_TRUE(sonobus::test_mic_start());
  EXPECT_TRUE(sonobus::test_mic_running());
  for (int look = 0; look < 30; ++look) {
    EXPECT_EQ(sonobus::test_mic_level(), 0.0f) << "silence";
    std::this_thread::sleep_for(std::chrono::milliseconds {10});
  }
  {
    voice_test::playback square_wave {"qlm-veltrane-mic", write_wave(dir, "square", square)};
    EXPECT_TRUE(level_settles_in(0.97f, 1.0f)) << sonobus::test_mic_level();
  }
  {
    voice_test::playback sine_wave {"qlm-veltrane-mic", write_wave(dir, "sine", sine)};
    EXPECT_TRUE(level_settles_in(0.69f, 0.72f)) << sonobus::test_mic_level();
  }
  {
    // Sound elsewhere is not the microphone.
    voice_test::playback elsewhere {"speakers", write_wave(dir, "square", square)};
    EXPECT_TRUE(level_settles_in(0.0f, 0.0f)) << sonobus::test_mic_level();
  }
  sonobus::test_mic_stop();
  EXPECT_FALSE(sonobus::test_mic_running());
  EXPECT_EQ(sonobus::test_mic_level(), 0.0f);
  EXPECT_TRUE(test_support::eventually([&] { return test_recordings(pulse) == 0; }));
}

TEST_F(mic_level, ConcurrentStartsLeaveOneRecording) {
  bool started[2] {};
  std::thread first {[&] { started[0] = sonobus::test_mic_start(); }};
  std::thread second {[&] { started[1] = sonobus::test_mic_start(); }};
  first.join();
  second.join();
  EXPECT_TRUE(started[0] && started[1]);
  EXPECT_TRUE(sonobus::test_mic_running());
  EXPECT_TRUE(test_support::eventually([&] { return test_recordings(pulse) == 1; }));
  EXPECT_TRUE(sonobus::test_mic_start()) << "and again from one thread";
  EXPECT_TRUE(test_support::eventually([&] { return test_recordings(pulse) == 1; }));
}

TEST_F(mic_level, StopWithoutATestOnlyClearsTheLevel) {
  sonobus::test_mic_stop();
  EXPECT_FALSE(sonobus::test_mic_running());
  EXPECT_EQ(sonobus::test_mic_level(), 0.0f);
}

TEST_F(mic_level, LostServerEndsTheTestByItself) {
  ASSERT_TRUE(sonobus::test_mic_start());
  log_capture log;
  pulse.kill();
  EXPECT_TRUE(test_support::eventually([] { return !sonobus::test_mic_running(); }));
  EXPECT_TRUE(log.contains("Warning: Sonobus test mic: pa_simple_read() failed: ")) << log.text();
  EXPECT_FALSE(sonobus::test_mic_start()) << "a later start joins the ended reader and reports the failure";
}

TEST(mic_level_without_server, NoSourceNoTest) {
  test_support::point_at_absent_server();
  log_capture log;
  EXPECT_FALSE(sonobus::test_mic_start());
  EXPECT_TRUE(log.contains("Warning: Sonobus test mic: no source configured; unable to start.")) << log.text();
  EXPECT_FALSE(sonobus::test_mic_running());
}

// A test still running when the host exits is ended on the way out instead
// of taking the process down.
TEST_F(mic_level, ExitWithATestRunningIsClean) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
    {
      if (!sonobus::test_mic_start()) {
        std::_Exit(3);
      }
      std::exit(0);
    },
    testing::ExitedWithCode(0), "");
}
