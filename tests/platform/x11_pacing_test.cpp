// The X11 capture keeps to its frame rate's schedule: every frame's deadline
// is at least one interval after the one before, and a frame is never taken
// before its deadline. So however busy the machine, frame N of a run cannot
// be taken before N intervals have passed since the run began; a capture that
// does not wait, or waits less than an interval, breaks that bound at once.
// How close to the rate the capture actually keeps is a speed figure, which
// bench/x11_pacing_bench measures.
#include "x11_test_fixture.h"

namespace {
  using X11Pacing = test_support::x11_server_test;
}  // namespace

TEST_P(X11Pacing, NoFrameIsTakenBeforeItsDeadline) {
  auto display = test_support::x11_display();
  ASSERT_NE(display, nullptr);

  constexpr int frames = 90;
  const auto interval = std::chrono::nanoseconds {1'000'000'000 / test_support::sixty_fps.framerate};
  const auto began = std::chrono::steady_clock::now();
  auto run = test_support::capture_frames(*display, frames, false);
  ASSERT_EQ(run.status, platf::capture_status::captured);
  ASSERT_EQ(run.timestamps.size(), static_cast<std::size_t>(frames));
  for (std::size_t index = 0; index < run.timestamps.size(); ++index) {
    EXPECT_GE(run.timestamps[index] - began, static_cast<long>(index) * interval) << "frame " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11Pacing, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "WithMitShm" : "WithoutMitShm"; });
