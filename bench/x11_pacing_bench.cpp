// How closely the X11 capture keeps to 60 frames a second on a private Xvfb,
// with and without MIT-SHM: the mean interval between the frames of a run, its
// worst interval and the runs' stalls (an interval over 1.5 frames, after
// which the capture rightly restarts its schedule).
//   x11_pacing_bench [benchmark flags]
#include "platform/capture_helpers.h"
#include "platform/xvfb_server.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "platform/linux/x11_display.h"
#include "platform/process.h"
#include "video/config.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

  using ms = std::chrono::duration<double, std::milli>;

  void x11_pacing(benchmark::State &state) {
    const bool with_shm = state.range(0) != 0;
    test_support::xvfb_server server {with_shm};
    const video::config_t config {1920, 1080, 60};
    config::video.capture = "";
    auto display = server.running() && platf::probe_capture_backends() == 0 ?
                     platf::select_display_backend(platf::memory_kind::system, "", config) :
                     nullptr;
    if (!display) {
      state.SkipWithError("no X11 capture on a private Xvfb");
      return;
    }
    const double target_ms = 1000.0 / config.framerate;
    const int frames = static_cast<int>(state.range(1));
    double mean = 0;
    double worst = 0;
    int stalls = 0;
    for (auto _ : state) {
      auto run = test_support::capture_frames(*display, frames, false);
      const auto &times = run.timestamps;
      if (times.size() < 2) {
        state.SkipWithError("the capture stopped");
        return;
      }
      mean = ms(times.back() - times.front()).count() / static_cast<double>(times.size() - 1);
      for (std::size_t index = 1; index < times.size(); ++index) {
        const double interval = ms(times[index] - times[index - 1]).count();
        worst = std::max(worst, interval);
        stalls += interval > 1.5 * target_ms ? 1 : 0;
      }
    }
    state.counters["target_ms"] = target_ms;
    state.counters["mean_ms"] = mean;
    state.counters["worst_ms"] = worst;
    state.counters["stalls"] = stalls;
  }

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  process_task_pool.start_workers(1);
  auto log = logging::configure_logging(3, "");
  benchmark::RegisterBenchmark("x11_pacing", x11_pacing)
    ->ArgNames({"mit_shm", "frames"})
    ->Args({1, 600})
    ->Args({0, 600})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  process_task_pool.stop_workers();
  process_task_pool.join_workers();
  return 0;
}
