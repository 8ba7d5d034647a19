// The native video path (shared capture thread, libx264 with the host's
// preset, packets into a stream's queue) on a private Xvfb whose desktop
// changes every frame: CPU time per encoded frame, capture-to-queue latency
// and, from the stage stamps every packet carries, p50/p99 of each stage:
//   grab      XShmGetImage request to reply (the X server copying)
//   copy      the segment copied into the pooled image, pointer drawn
//   slot      waiting in the stream's image slot for the conversion
//   convert   colour conversion into an encoder picture
//   ready     the converted picture waiting for the encoder to finish the last
//   encode    libx264 until the packet is out
//   handover  the packet queue to its consumer
// At the same size, in the same run: a bare MIT-SHM XShmGetImage loop on the
// same painted desktop (the ceiling: the path cannot beat the server it reads
// from), the host's encoder alone on images of that desktop at each slice
// count (the encode stage cannot beat it either), and ffmpeg's own x11grab
// and libx264 (superfast, zerolatency, 10 Mb/s) for the CPU comparison; its
// row carries the ratio native / ffmpeg.
//   video_path_bench [--seconds=N] [benchmark flags]
// The comparison needs Debian's ffmpeg program; without it that row reports
// an error and the native rows still stand.
#include "platform/xvfb_server.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "video/encode_loop.h"
#include "video/encode_session_open.h"
#include "video/encoder_probe.h"
#include "video/session_video.h"
#include "video/stream_records.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

  constexpr int fps = 60;
  constexpr const char *paint_flag = "--paint-desktop";
  std::chrono::seconds measure_time {10};
  std::string self_path;

  double cpu_seconds(const rusage &usage) {
    auto seconds = [](const timeval &t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  double self_cpu() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
  }

  // Times a runnable thread of this process was put off its core: with more
  // runnable threads than free cores this climbs, and so does every wait on
  // the slowest slice thread.
  long self_preemptions() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nivcsw;
  }

  // The machine's one-minute load, for reading the figures beside it.
  double machine_load() {
    double load[1] {};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
  }

  double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
      return 0;
    }
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
  }

  // Runs in a process of its own (this program started again), so neither
  // side's CPU figure includes the painting.
  int paint_desktop(int width, int height) {
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
      return 1;
    }
    Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    std::mt19937 random {42};
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0;; ++frame) {
      for (int i = 0; i < 300; ++i) {
        XSetForeground(display, gc, random() & 0xffffff);
        int x = static_cast<int>(random() % width);
        int y = static_cast<int>(random() % height);
        XFillRectangle(display, root, gc, x, y, 16 + random() % 160, 16 + random() % 120);
      }
      XSetForeground(display, gc, 0xffffff);
      XFillRectangle(display, root, gc, (frame * 12) % width, 0, 40, height);
      XFlush(display);
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
  }

  std::string size_text(benchmark::State &state) {
    return std::to_string(state.range(0)) + "x" + std::to_string(state.range(1));
  }

  // A private Xvfb of the benchmark's size (its first two arguments) with
  // the painter running on it; the benchmark is skipped when either fails.
  class changing_desktop {
  public:
    explicit changing_desktop(benchmark::State &state):
        width {static_cast<int>(state.range(0))},
        height {static_cast<int>(state.range(1))},
        server_ {true, size_text(state) + "x24"} {
      if (!server_.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
      }
      auto size = size_text(state);
      painter_ = fork();
      if (painter_ == 0) {
        execl(self_path.c_str(), self_path.c_str(), paint_flag, size.c_str(), static_cast<char *>(nullptr));
        _exit(127);
      }
      std::this_thread::sleep_for(500ms);
    }

    ~changing_desktop() {
      if (painter_ > 0) {
        kill(painter_, SIGTERM);
        waitpid(painter_, nullptr, 0);
      }
    }

    changing_desktop(const changing_desktop &) = delete;
    changing_desktop &operator=(const changing_desktop &) = delete;

    bool running() const { return server_.running(); }
    const std::string &display() const { return server_.display(); }

    const int width;
    const int height;

  private:
    test_support::xvfb_server server_;
    pid_t painter_ = -1;
  };

  double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  }

  // Durations of one stage over the measured frames, in milliseconds.
  struct stage_samples {
    const char *name;
    std::vector<double> values;

    void add(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
      if (from.time_since_epoch().count() != 0 && to.time_since_epoch().count() != 0) {
        values.push_back(milliseconds(to - from));
      }
    }

    void report(benchmark::State &state) const {
      state.counters[std::string(name) + "_p50_ms"] = percentile(values, 0.50);
      state.counters[std::string(name) + "_p99_ms"] = percentile(values, 0.99);
    }
  };

  struct frame_profile {
    stage_samples grab {"grab", {}};
    stage_samples copy {"copy", {}};
    stage_samples slot {"slot", {}};
    stage_samples convert {"convert", {}};
    stage_samples ready {"ready", {}};
    stage_samples encode {"encode", {}};
    stage_samples handover {"handover", {}};

    void add(const video::packet_raw_t &packet, std::chrono::steady_clock::time_point received) {
      auto &stages = packet.stages;
      if (!packet.frame_timestamp) {
        return;
      }
      grab.add(*packet.frame_timestamp, stages.capture.grabbed);
      copy.add(stages.capture.grabbed, stages.capture.copied);
      slot.add(stages.capture.copied, stages.taken);
      convert.add(stages.taken, stages.converted);
      ready.add(stages.converted, stages.encoding);
      encode.add(stages.encoding, stages.encoded);
      handover.add(stages.queued, received);
    }

    void report(benchmark::State &state) const {
      for (auto *stage : {&grab, &copy, &slot, &convert, &ready, &encode, &handover}) {
        stage->report(state);
      }
    }
  };

  // What a client asks for in every native row: 60 fps at 10 Mb/s.
  video::config_t stream_config(int width, int height, int slices) {
    video::config_t config;
    config.width = width;
    config.height = height;
    config.framerate = fps;
    config.bitrate = 10000;
    config.slices_per_frame = slices;
    config.encoder_csc_mode = 0;
    return config;
  }

  bool software_encoder_found(benchmark::State &state) {
    if (video::probe_encoder_support(0) != 0 || video::chosen_encoder() != &video::software) {
      state.SkipWithError("the software encoder was not found");
      return false;
    }
    return true;
  }

  // Native CPU per frame by size, for the ratio on the ffmpeg row.
  std::map<std::pair<int, int>, double> native_cpu_per_frame;

  void native_video_path(benchmark::State &state) {
    changing_desktop desktop {state};
    if (!desktop.running()) {
      return;
    }
    int width = desktop.width;
    int height = desktop.height;
    int slices = static_cast<int>(state.range(2));
    if (!software_encoder_found(state)) {
      return;
    }

    auto config = stream_config(width, height, slices);

    std::size_t frames = 0;
    std::vector<double> latencies;
    frame_profile profile;
    double cpu = 0;
    long preemptions = 0;
    for (auto _ : state) {
      auto mail = safe::make_mail_hub();
      auto shutdown = mail->get_or_create_event<bool>("shutdown");
      auto packets = std::make_shared<safe::queue_t<video::packet_t>>(32);
      std::thread stream([&] {
        video::run_session_video(mail, nullptr, packets, config);
      });

      std::atomic<bool> measuring {false};
      std::thread consumer([&] {
        while (auto packet = packets->take()) {
          auto now = std::chrono::steady_clock::now();
          if (!measuring) {
            continue;
          }
          ++frames;
          if (packet->frame_timestamp) {
            latencies.push_back(milliseconds(now - *packet->frame_timestamp));
          }
          profile.add(*packet, now);
        }
      });

      std::this_thread::sleep_for(3s);  // encoder start and warm-up
      double cpu_before = self_cpu();
      long preemptions_before = self_preemptions();
      measuring = true;
      std::this_thread::sleep_for(measure_time);
      measuring = false;
      cpu = self_cpu() - cpu_before;
      preemptions = self_preemptions() - preemptions_before;

      shutdown->set(true);
      stream.join();
      packets->close();
      consumer.join();
    }

    double cpu_per_frame_ms = frames ? cpu * 1000.0 / static_cast<double>(frames) : 0;
    if (slices == 1) {
      native_cpu_per_frame[{width, height}] = cpu_per_frame_ms;
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["fps"] = static_cast<double>(frames) / static_cast<double>(measure_time.count());
    state.counters["cpu_ms_per_frame"] = cpu_per_frame_ms;
    state.counters["latency_p50_ms"] = percentile(latencies, 0.50);
    state.counters["latency_p99_ms"] = percentile(latencies, 0.99);
    state.counters["latency_max_ms"] = percentile(latencies, 1.0);
    state.counters["frame_interval_ms"] = 1000.0 / fps;
    state.counters["preemptions_per_frame"] = frames ? static_cast<double>(preemptions) / static_cast<double>(frames) : 0;
    state.counters["machine_load"] = machine_load();
    profile.report(state);
  }

  // As fast as the server answers: one XShmGetImage of the whole painted
  // desktop after the other, on a connection of its own.
  void bare_shm_grab(benchmark::State &state) {
    changing_desktop desktop {state};
    if (!desktop.running()) {
      return;
    }
    Display *display = XOpenDisplay(desktop.display().c_str());
    if (!display || !XShmQueryExtension(display)) {
      if (display) {
        XCloseDisplay(display);
      }
      state.SkipWithError("no MIT-SHM on the display");
      return;
    }
    int screen = DefaultScreen(display);
    XShmSegmentInfo segment {};
    XImage *image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &segment, desktop.width, desktop.height);
    segment.shmid = image ? shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                                   IPC_CREAT | 0600) :
                            -1;
    if (segment.shmid < 0) {
      if (image) {
        XDestroyImage(image);
      }
      XCloseDisplay(display);
      state.SkipWithError("no shared-memory segment");
      return;
    }
    segment.shmaddr = image->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    XShmAttach(display, &segment);
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);

    std::vector<double> grabs;
    double cpu = 0;
    for (auto _ : state) {
      auto warm_up_end = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < warm_up_end) {
        XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
      }
      double cpu_before = self_cpu();
      auto start = std::chrono::steady_clock::now();
      auto end = start + measure_time;
      for (auto now = start; now < end;) {
        XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
        auto after = std::chrono::steady_clock::now();
        grabs.push_back(milliseconds(after - now));
        now = after;
      }
      cpu = self_cpu() - cpu_before;
    }
    XShmDetach(display, &segment);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XCloseDisplay(display);

    state.counters["grabs"] = static_cast<double>(grabs.size());
    state.counters["fps"] = static_cast<double>(grabs.size()) / static_cast<double>(measure_time.count());
    state.counters["grab_p50_ms"] = percentile(grabs, 0.50);
    state.counters["grab_p99_ms"] = percentile(grabs, 0.99);
    state.counters["client_cpu_ms_per_grab"] = grabs.empty() ? 0 : cpu * 1000.0 / static_cast<double>(grabs.size());
    state.counters["machine_load"] = machine_load();
  }

  // Images of the painted desktop as the host's capture takes them, one per
  // frame interval: a second's worth, held for the encoder-only row.
  std::vector<std::shared_ptr<platf::img_t>> grab_second_of_frames(platf::display_t &display) {
    std::vector<std::shared_ptr<platf::img_t>> images;
    std::atomic<bool> cursor {false};
    display.capture_loop(
      [&](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
        if (frame_captured && img) {
          images.push_back(std::move(img));
        }
        return images.size() < static_cast<std::size_t>(fps);
      },
      [&](std::shared_ptr<platf::img_t> &img_out) {
        img_out = display.allocate_image();
        return img_out != nullptr;
      },
      &cursor);
    return images;
  }

  // The encoder's own share of the path, its floor: the host's encode
  // session with the native rows' request, fed one image per frame interval
  // from a second of the same painted desktop grabbed beforehand and
  // converted untimed, timed from the picture going in to its packet coming
  // out.
  void bare_encoder(benchmark::State &state) {
    changing_desktop desktop {state};
    if (!desktop.running() || !software_encoder_found(state)) {
      return;
    }
    auto config = stream_config(desktop.width, desktop.height, static_cast<int>(state.range(2)));
    auto display = platf::select_display_backend(platf::memory_kind::system, "", config);
    std::vector<std::shared_ptr<platf::img_t>> images;
    if (display) {
      images = grab_second_of_frames(*display);
    }
    auto session = images.empty() ? nullptr :
                                    video::create_encode_session(*display, video::software, config, display->width, display->height,
                                                                 video::make_encode_device(*display, video::software, config));
    if (!session) {
      state.SkipWithError("no capture or no encode session on the painted desktop");
      return;
    }

    auto packets = std::make_shared<safe::queue_t<video::packet_t>>(32);
    std::vector<double> encodes;
    std::int64_t frame_nr = 1;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      auto measure_from = start + 3s;  // as the native rows warm up
      auto end = measure_from + measure_time;
      for (auto next = start; next < end; next += std::chrono::microseconds(1'000'000 / fps)) {
        std::this_thread::sleep_until(next);
        auto &img = images[static_cast<std::size_t>(frame_nr) % images.size()];
        if (session->transfer_image(*img) != 0) {
          state.SkipWithError("the conversion failed");
          return;
        }
        auto before = std::chrono::steady_clock::now();
        if (video::encode_and_push(frame_nr++, *session, packets, nullptr, {}, false) != 0) {
          state.SkipWithError("the encoder failed");
          return;
        }
        auto after = std::chrono::steady_clock::now();
        while (packets->has_items()) {
          packets->take();
        }
        if (before >= measure_from) {
          encodes.push_back(milliseconds(after - before));
        }
      }
    }
    state.counters["frames"] = static_cast<double>(encodes.size());
    state.counters["encode_p50_ms"] = percentile(encodes, 0.50);
    state.counters["encode_p99_ms"] = percentile(encodes, 0.99);
    state.counters["machine_load"] = machine_load();
  }

  void ffmpeg_x11grab_libx264(benchmark::State &state) {
    changing_desktop desktop {state};
    if (!desktop.running()) {
      return;
    }
    auto size = size_text(state);
    std::string log_path = "/tmp/video_path_bench_ffmpeg." + std::to_string(getpid()) + ".log";
    std::string seconds = std::to_string((measure_time + 2s).count());

    long frames = 0;
    double cpu = 0;
    for (auto _ : state) {
      pid_t pid = fork();
      if (pid == 0) {
        FILE *log = std::fopen(log_path.c_str(), "w");
        if (log) {
          dup2(fileno(log), 2);
        }
        execlp("ffmpeg", "ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", "60", "-video_size",
               size.c_str(), "-i", desktop.display().c_str(), "-t", seconds.c_str(), "-c:v", "libx264", "-preset",
               "superfast", "-tune", "zerolatency", "-b:v", "10M", "-f", "null", "-", static_cast<char *>(nullptr));
        _exit(127);
      }
      int status = 0;
      rusage usage {};
      if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::remove(log_path.c_str());
        state.SkipWithError("ffmpeg did not run (is the ffmpeg program installed?)");
        return;
      }
      cpu = cpu_seconds(usage);
      std::ifstream in(log_path);
      std::stringstream text;
      text << in.rdbuf();
      std::remove(log_path.c_str());
      // The progress lines count up; the last one is the total.
      std::regex frame_line {"frame=\\s*(\\d+)"};
      auto all = text.str();
      for (auto it = std::sregex_iterator(all.begin(), all.end(), frame_line); it != std::sregex_iterator(); ++it) {
        frames = std::stol((*it)[1].str());
      }
    }
    if (frames <= 0) {
      state.SkipWithError("ffmpeg reported no frames");
      return;
    }

    double cpu_per_frame_ms = cpu * 1000.0 / static_cast<double>(frames);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["cpu_ms_per_frame"] = cpu_per_frame_ms;
    state.counters["machine_load"] = machine_load();
    if (auto native = native_cpu_per_frame.find({desktop.width, desktop.height}); native != native_cpu_per_frame.end()) {
      state.counters["native_over_ffmpeg_cpu"] = native->second / cpu_per_frame_ms;
    }
  }

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], paint_flag) == 0) {
    int width = 0;
    int height = 0;
    if (std::sscanf(argv[2], "%dx%d", &width, &height) != 2) {
      return 2;
    }
    return paint_desktop(width, height);
  }
  self_path = "/proc/self/exe";
  char resolved[4096];
  if (auto length = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1); length > 0) {
    resolved[length] = '\0';
    self_path = resolved;
  }

  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      measure_time = std::chrono::seconds {std::max(1, std::atoi(argv[i] + 10))};
    }
  }

  process_mail_hub = safe::make_mail_hub();
  process_task_pool.start_workers(1);
  // Warnings and above: the log is not part of the cost.
  auto log = logging::configure_logging(3, "");
  logging::setup_av_logging(3);
  video::display_cursor = true;

  // Side by side at each size: the server's own ceiling, then native so the
  // ffmpeg row can hold the ratio (against one slice asked for, which the
  // host's thread minimum still encodes with two); more slices show what a
  // client asking for them gets.
  for (auto [width, height] : {std::pair {1920, 1080}, std::pair {1280, 720}}) {
    benchmark::RegisterBenchmark("bare_shm_grab", bare_shm_grab)
      ->ArgNames({"width", "height"})
      ->Args({width, height})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
    auto *native = benchmark::RegisterBenchmark("native_video_path", native_video_path)
                     ->ArgNames({"width", "height", "slices"})
                     ->Iterations(1)
                     ->Unit(benchmark::kMillisecond)
                     ->UseRealTime();
    auto *encoder_only = benchmark::RegisterBenchmark("bare_encoder", bare_encoder)
                           ->ArgNames({"width", "height", "slices"})
                           ->Iterations(1)
                           ->Unit(benchmark::kMillisecond)
                           ->UseRealTime();
    for (int slices : {1, 4, 8, 12}) {
      native->Args({width, height, slices});
      encoder_only->Args({width, height, slices});
    }
    benchmark::RegisterBenchmark("ffmpeg_x11grab_libx264", ffmpeg_x11grab_libx264)
      ->ArgNames({"width", "height"})
      ->Args({width, height})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  process_task_pool.stop_workers();
  process_task_pool.join_workers();
  return 0;
}
