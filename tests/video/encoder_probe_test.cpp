/*
 * Runs the encoder probe against a virtual X desktop and checks what it publishes: the chosen
 * encoder, each codec's capability bits and the status snapshot. The probe reads its wishes from
 * the global video configuration and its permission to run from the hooks in probe_neighbours(). A
 * failed probe clears the choice, while one held back by a launch or a running session leaves the
 * earlier result in place. The last two tests use a second thread to check locking and what
 * concurrent readers can see.
 */
#include "xvfb_desktop.h"

#include "support/log_capture.h"
#include "video/encoder_probe.h"

#include <atomic>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using video::capability_e;

namespace {

  using EncoderProbe = test_support::xvfb_desktop;

  // Builds a capability set by using each enumerator's value as its bit position, so bits({}) is
  // the empty set.
  video::capability_bits_t bits(std::initializer_list<capability_e> set) {
    video::capability_bits_t result;
    for (auto c : set) {
      result[static_cast<int>(c)] = true;
    }
    return result;
  }

  // The hooks are global, so they are put back to empty when the scope ends, including when a
  // failed assertion leaves the test early. Otherwise a later test would find its probe blocked.
  struct neighbours_guard {
    ~neighbours_guard() { video::probe_neighbours() = {}; }
  };

}  // namespace

TEST_F(EncoderProbe, SoftwareH264IsChosenWhileTheHardwareEncodersFail) {
  log_capture log;
  ASSERT_EQ(video::probe_encoder_support(0), 0);

  EXPECT_EQ(video::chosen_encoder(), &video::software);
  EXPECT_TRUE(log.contains("Info: Trying encoder [nvenc]"));
  EXPECT_TRUE(log.contains("Info: Encoder [nvenc] failed"));
  EXPECT_TRUE(log.contains("Info: Encoder [vaapi] failed"));
  EXPECT_TRUE(log.contains("Info: Found H.264 encoder: libx264 [software]"));
  EXPECT_FALSE(log.contains("Found HEVC encoder"));
  EXPECT_FALSE(log.contains("Fatal:"));

  auto status = video::encoder_probe_status();
  EXPECT_EQ(status.state, video::probe_state::ready);
  // HEVC and AV1 are tested only on request for the software encoder.
  EXPECT_EQ(status.hevc_mode, video::codec_mode::unsupported);
  EXPECT_EQ(status.av1_mode, video::codec_mode::unsupported);
  EXPECT_TRUE(status.separate_capture_thread);
  EXPECT_TRUE(status.yuv444_h264);
  EXPECT_FALSE(status.ref_frame_invalidation);

  auto h264 = video::software.h264.capabilities.load();
  EXPECT_TRUE(video::has(h264, capability_e::passed));
  EXPECT_TRUE(video::has(h264, capability_e::ref_frames_restrict));
  EXPECT_TRUE(video::has(h264, capability_e::yuv444));
  EXPECT_FALSE(video::has(h264, capability_e::dynamic_range));
  // Empty for two different reasons: HEVC was never requested for the software encoder, and nvenc
  // was tried but failed.
  EXPECT_TRUE(video::software.hevc.capabilities.load().none());
  EXPECT_TRUE(video::nvenc.h264.capabilities.load().none());

  // The age has to be worked out on each call: two snapshots of the same probe, taken 20 ms apart,
  // must differ.
  auto later = video::encoder_probe_status();
  std::this_thread::sleep_for(20ms);
  EXPECT_GT(video::encoder_probe_status().age_ms, later.age_ms);
}

TEST_F(EncoderProbe, TheHevcModeSettingFindsTheHevcEncoder) {
  config::video.encoder = "software";
  config::video.hevc_mode = video::codec_mode::eight_bit;
  log_capture log;
  ASSERT_EQ(video::probe_encoder_support(0), 0);

  EXPECT_TRUE(log.contains("Info: Found H.264 encoder: libx264 [software]"));
  EXPECT_TRUE(log.contains("Info: Found HEVC encoder: libx265 [software]"));
  // The configured encoder is tried alone.
  EXPECT_FALSE(log.contains("Trying encoder [nvenc]"));
  EXPECT_EQ(video::encoder_probe_status().hevc_mode, video::codec_mode::eight_bit);
  EXPECT_TRUE(video::software.hevc[capability_e::passed]);
}

TEST_F(EncoderProbe, ProbesWaitForLaunchesAndRunningSessions) {
  neighbours_guard guard;
  // The held-back probes below return 0 only because this one has already chosen an encoder.
  ASSERT_EQ(video::probe_encoder_support(0), 0);
  auto before = video::encoder_probe_status();

  struct case_t {
    bool pending;
    int sessions;
    std::uint8_t allowed;
  };
  // The first case is blocked by a pending launch although no session runs; the second by two
  // sessions where only one is allowed.
  for (auto c : {case_t {true, 0, 0}, case_t {false, 2, 1}}) {
    video::probe_neighbours() = {[c] { return c.pending; }, [c] { return c.sessions; }};
    log_capture log;
    EXPECT_EQ(video::probe_encoder_support(c.allowed), 0);  // an encoder was chosen before
    EXPECT_FALSE(log.contains("Trying encoder"));
    EXPECT_EQ(video::encoder_probe_status().state, before.state);
  }

  // Allowed as many sessions as run: the probe runs.
  video::probe_neighbours() = {[] { return false; }, [] { return 1; }};
  log_capture log;
  EXPECT_EQ(video::probe_encoder_support(1), 0);
  EXPECT_TRUE(log.contains("Trying encoder [software]"));
}

TEST_F(EncoderProbe, NoCaptureBackEndFailsTheProbeAndClearsTheChoice) {
  // A successful probe comes first, so that the null choice below shows an earlier result being
  // cleared and not just one that was never set.
  ASSERT_EQ(video::probe_encoder_support(0), 0);
  ASSERT_NE(video::chosen_encoder(), nullptr);

  server_.reset();  // DISPLAY is unset with it
  log_capture log;
  EXPECT_EQ(video::probe_encoder_support(0), -1);
  EXPECT_EQ(video::chosen_encoder(), nullptr);
  auto status = video::encoder_probe_status();
  EXPECT_EQ(status.state, video::probe_state::failed);
  EXPECT_FALSE(status.yuv444_h264);
  EXPECT_TRUE(log.contains("Error: Unable to initialize capture method"));
}

TEST_F(EncoderProbe, HeldProbeLockMakesTheProbeWait) {
  auto state_before = video::encoder_probe_status().state;
  // The lock sits behind a pointer so that reset() can release it in the middle of the test, while
  // the prober is still waiting.
  auto lock = std::make_unique<std::unique_lock<std::recursive_mutex>>(video::try_lock_encoder_probe());
  ASSERT_TRUE(lock->owns_lock());

  std::atomic<bool> done {false};
  // The mutex is recursive, so a probe on this thread would simply enter it again; only another
  // thread can be made to wait.
  std::thread prober([&] {
    video::probe_encoder_support(0);
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);
  // The status never waits for the lock.
  EXPECT_EQ(video::encoder_probe_status().state, state_before);
  lock.reset();
  prober.join();
  EXPECT_TRUE(done);
  // Trying from another thread proves that the probe gave up every level of the lock; this thread
  // could not tell if it still held one itself.
  std::thread other([] { EXPECT_TRUE(video::try_lock_encoder_probe().owns_lock()); });
  other.join();
}

// Sessions read the chosen encoder and its bits while a re-probe runs: they
// see the set published before or the one published after, never the
// probe's working set (everything on, then cleared bit by bit) and never no
// encoder at all.
TEST_F(EncoderProbe, ReprobeNeverShowsSessionsAHalfDoneSet) {
  ASSERT_EQ(video::probe_encoder_support(0), 0);
  auto published = video::software.h264.capabilities.load();

  // Make the next probe's outcome differ from the current one.
  config::video.encoder = "software";
  config::video.hevc_mode = video::codec_mode::eight_bit;
  // Both sets are overwritten by hand so that old and new values differ: H.264 drops to the passed
  // bit alone and HEVC to nothing, while the probe will restore the former and fill the latter.
  video::software.h264.capabilities.store(bits({capability_e::passed}));
  video::software.hevc.capabilities.store(bits({}));
  auto before_h264 = video::software.h264.capabilities.load();

  std::atomic<bool> probing {true};
  // Values are kept as integers because std::bitset has no ordering for std::set to use. The sets
  // and the plain bool belong to the reader until join(), after which this thread may read them
  // without a lock.
  std::set<unsigned long> h264_seen;
  std::set<unsigned long> hevc_seen;
  bool encoder_missing = false;
  std::thread reader([&] {
    while (probing) {
      encoder_missing |= video::chosen_encoder() == nullptr;
      h264_seen.insert(video::software.h264.capabilities.load().to_ulong());
      hevc_seen.insert(video::software.hevc.capabilities.load().to_ulong());
    }
  });
  ASSERT_EQ(video::probe_encoder_support(0), 0);
  // Cleared only after the probe has returned, so the reader keeps sampling through the whole run,
  // including the moment of publication.
  probing = false;
  reader.join();

  auto after_h264 = video::software.h264.capabilities.load();
  auto after_hevc = video::software.hevc.capabilities.load();
  // The same encoder probed again gives the same H.264 bits, so the hand-written value must be
  // gone.
  EXPECT_EQ(after_h264, published);
  EXPECT_TRUE(video::has(after_hevc, capability_e::passed));
  EXPECT_FALSE(encoder_missing);
  for (auto seen : h264_seen) {
    EXPECT_TRUE(seen == before_h264.to_ulong() || seen == after_h264.to_ulong()) << "h264 bits " << seen;
  }
  for (auto seen : hevc_seen) {
    // Zero is the HEVC value stored before the probe; anything other than that or the final set is
    // a half-done state.
    EXPECT_TRUE(seen == 0 || seen == after_hevc.to_ulong()) << "hevc bits " << seen;
  }
}
