// Frame pacing is measured against the clock, so this program runs alone:
// parallel tests would slow the X server it reads from.
#include "x11_test_fixture.h"

#include <algorithm>
#include <cmath>

namespace {
  using X11Pacing = test_support::x11_server_test;

  // Median time of one bare grab of the whole desktop, in milliseconds.
  double median_grab_ms(platf::display_t &display) {
    auto img = display.allocate_image();
    std::vector<double> samples;
    for (int i = 0; i < 7; ++i) {
      auto start = std::chrono::steady_clock::now();
      display.dummy_img(img.get());
      samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }
}  // namespace

TEST_P(X11Pacing, SixtyFramesPerSecondArePacedOnAverage) {
  auto display = test_support::x11_display();
  ASSERT_NE(display, nullptr);

  // The mean interval over the run, not per-frame jitter: one slow cycle on a
  // busy machine restarts the schedule, so a run may be repeated.
  constexpr double target_ms = 1000.0 / 60;
  double best_error = 1e9;
  double best_mean_ms = 0;
  for (int attempt = 0; attempt < 5 && best_error > 0.5; ++attempt) {
    auto run = test_support::capture_frames(*display, 120, false);
    ASSERT_EQ(run.status, platf::capture_status::captured);
    ASSERT_EQ(run.timestamps.size(), 120u);
    auto span = std::chrono::duration<double, std::milli>(run.timestamps.back() - run.timestamps.front());
    double mean_ms = span.count() / 119;
    if (std::abs(mean_ms - target_ms) < best_error) {
      best_error = std::abs(mean_ms - target_ms);
      best_mean_ms = mean_ms;
    }
  }
  if (best_error > 0.5 && !with_shm()) {
    // Without shared memory every frame crosses the X connection; when that
    // alone takes most of a frame interval, no schedule can keep 60 frames
    // per second and the run says nothing about the pacing.
    double grab_ms = median_grab_ms(*display);
    if (grab_ms > 0.75 * target_ms) {
      GTEST_SKIP() << "one XGetImage of the desktop takes " << grab_ms << " ms on this machine now (mean interval "
                   << best_mean_ms << " ms)";
    }
  }
  EXPECT_LE(best_error, 0.5) << "mean frame interval " << best_mean_ms << " ms";
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11Pacing, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "WithMitShm" : "WithoutMitShm"; });
