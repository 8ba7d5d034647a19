#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/encode_device.h"
#include "platform/linux/paced_capture_loop.h"
#include "video/config.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

  using clock_type = std::chrono::steady_clock;
  using namespace std::chrono_literals;

  class buffer_img: public platf::img_t {};

  // One scripted snapshot: how long it takes and what it answers.
  struct step {
    platf::capture_status status;
    std::chrono::milliseconds duration {0};
  };

  class scripted_display: public platf::display_t {
  public:
    scripted_display(std::vector<step> script, std::chrono::nanoseconds interval):
        script_(std::move(script)), interval_(interval) {}

    platf::capture_status capture_loop(const platf::push_captured_image_cb &push, const platf::pull_free_image_cb &pull,
                                       std::atomic<bool> *cursor) override {
      return platf::run_paced_capture_loop(*this, interval_, push, cursor, [&](std::shared_ptr<platf::img_t> &img, bool) {
        starts.push_back(clock_type::now());
        auto current = script_.at(std::min(starts.size() - 1, script_.size() - 1));
        std::this_thread::sleep_for(current.duration);
        if (current.status == platf::capture_status::captured && !pull(img)) {
          return platf::capture_status::interrupted;
        }
        return current.status;
      });
    }
    std::shared_ptr<platf::img_t> allocate_image() override { return std::make_shared<buffer_img>(); }
    int dummy_img(platf::img_t *) override { return 0; }

    std::vector<clock_type::time_point> starts;

  private:
    std::vector<step> script_;
    std::chrono::nanoseconds interval_;
  };

  struct loop_result {
    platf::capture_status status;
    int pushes = 0;
    int pushes_without_frame = 0;
  };

  loop_result run(platf::display_t &display, int stop_after_pushes, bool pull_answer = true) {
    loop_result result;
    std::atomic<bool> cursor {true};
    result.status = display.capture_loop(
      [&](std::shared_ptr<platf::img_t> &&, bool captured) {
        ++result.pushes;
        result.pushes_without_frame += captured ? 0 : 1;
        return result.pushes < stop_after_pushes;
      },
      [&](std::shared_ptr<platf::img_t> &img) {
        img = display.allocate_image();
        return pull_answer;
      },
      &cursor);
    return result;
  }

  constexpr auto sixty_fps = std::chrono::nanoseconds {16'666'666};

}  // namespace

TEST(CaptureLoop, SnapshotStatusesDecideWhatIsPushedAndReturned) {
  using platf::capture_status;
  struct case_t {
    const char *name;
    std::vector<step> script;
    bool pull_answer;
    capture_status expected;
    int pushes;
    int pushes_without_frame;
  };
  const case_t cases[] {
    {"consumer stops", {{capture_status::captured}}, true, capture_status::captured, 3, 0},
    {"no free image", {{capture_status::captured}}, false, capture_status::interrupted, 0, 0},
    {"time-out reaches the consumer as a push", {{capture_status::timed_out}}, true, capture_status::captured, 2, 2},
    {"output changed", {{capture_status::captured}, {capture_status::reinit_required}}, true,
     capture_status::reinit_required, 1, 0},
    {"capture impossible", {{capture_status::failed}}, true, capture_status::failed, 0, 0},
  };
  for (const auto &c : cases) {
    scripted_display display {c.script, std::chrono::nanoseconds {1'000'000}};
    auto result = run(display, c.expected == capture_status::captured ? std::max(c.pushes, 1) : 100, c.pull_answer);
    EXPECT_EQ(result.status, c.expected) << c.name;
    EXPECT_EQ(result.pushes, c.pushes) << c.name;
    EXPECT_EQ(result.pushes_without_frame, c.pushes_without_frame) << c.name;
  }
}

TEST(CaptureLoop, UnknownStatusIsLoggedAndReturned) {
  scripted_display display {{{static_cast<platf::capture_status>(7)}}, sixty_fps};
  log_capture log;
  auto result = run(display, 100);
  EXPECT_EQ(static_cast<int>(result.status), 7);
  EXPECT_EQ(result.pushes, 0);
  EXPECT_EQ(log.text(), "Error: Unrecognized capture status [7]\n");
}

TEST(CaptureLoop, FirstCycleStartsAtOnce) {
  // At one frame per second a sleep before the first snapshot would be obvious.
  scripted_display display {{{platf::capture_status::captured}}, std::chrono::nanoseconds {1'000'000'000}};
  auto before = clock_type::now();
  run(display, 1);
  ASSERT_EQ(display.starts.size(), 1u);
  EXPECT_LT(display.starts.front() - before, 500ms);
}

TEST(CaptureLoop, AnOverrunRestartsTheScheduleWithoutABurst) {
  using platf::capture_status;
  scripted_display display {{{capture_status::captured},
                             {capture_status::captured},
                             {capture_status::captured, 40ms},
                             {capture_status::captured}},
                            sixty_fps};
  run(display, 6);
  ASSERT_EQ(display.starts.size(), 6u);
  // The third snapshot overran by more than two intervals: the fourth starts
  // at once and the schedule restarts from it, one interval per cycle. A
  // schedule that kept its old deadlines would run the next cycles back to
  // back to catch up. Sleeps only ever end late, so lower bounds hold on a
  // busy machine.
  EXPECT_GE(display.starts[3] - display.starts[2], 40ms);
  EXPECT_GE(display.starts[4] - display.starts[3], 15ms);
  EXPECT_GE(display.starts[5] - display.starts[3], 31ms);
}

TEST(CaptureLoop, OvershootIsRecordedOnlyWhenDebugLinesAreWanted) {
  for (int level : {1, 2}) {
    config::host.min_log_level = level;
    scripted_display display {{{platf::capture_status::captured}}, std::chrono::nanoseconds {2'000'000}};
    auto constructed = display.sleep_target;
    EXPECT_EQ(display.sleep_overshoot_logger.enabled(), level <= 1);
    run(display, 3);
    EXPECT_EQ(display.sleep_target != constructed, level <= 1) << "level " << level;
  }
  config::host.min_log_level = 2;
}

TEST(CaptureDisplay, DefaultsWithoutHdrOrEncodeDevices) {
  scripted_display display {{{platf::capture_status::captured}}, sixty_fps};
  EXPECT_FALSE(display.hdr_active());

  platf::hdr_metadata metadata;
  std::memset(&metadata, 0xab, sizeof(metadata));
  EXPECT_FALSE(display.read_hdr_metadata(metadata));
  platf::hdr_metadata zero {};
  EXPECT_EQ(std::memcmp(&metadata, &zero, sizeof(metadata)), 0);

  video::config_t config {1920, 1080, 60};
  for (auto codec : {"h264", "hevc", "av1"}) {
    EXPECT_TRUE(display.supports_codec(codec, config)) << codec;
  }
  EXPECT_EQ(display.create_avcodec_device(platf::pixel_format::nv12), nullptr);
  EXPECT_EQ(display.create_nvenc_device(platf::pixel_format::nv12), nullptr);
}
