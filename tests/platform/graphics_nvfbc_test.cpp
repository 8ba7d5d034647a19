// The NVIDIA frame-buffer capture display over the stand-in libraries: the
// outputs it lists, the output it captures, and its capture loop's sessions.

#include <gtest/gtest.h>

#include "cuda_host_runtime.h"
#include "support/log_capture.h"

#include "platform/linux/graphics_nvfbc.h"
#include "video/config.h"

#include <cstring>

namespace {

  using namespace cuda::nvfbc::api;

  class nvfbc_test: public ::testing::Test {
  protected:
    void SetUp() override {
      cuda_ = test_support::load_stand_in_cuda();
      nvfbc_ = test_support::load_stand_in_nvfbc();
      ASSERT_TRUE(cuda_ && nvfbc_) << "stand-in libraries not found";
      *cuda_ = {};
      *nvfbc_ = {};
      nvfbc_->capture_possible = NVFBC_TRUE;
      nvfbc_->screen_width = 3840;
      nvfbc_->screen_height = 1080;
      nvfbc_->xrandr_available = NVFBC_TRUE;
      nvfbc_->output_count = 2;
      nvfbc_->outputs[0] = {0x1a0, "DP-0", {0, 0, 1920, 1080}};
      nvfbc_->outputs[1] = {0x1a2, "HDMI-0", {1920, 0, 1920, 1080}};
      nvfbc_->device_buffer = frame_pixels_.data();
    }

    std::shared_ptr<cuda::nvfbc::display_t> display(const std::string &name, int framerate = 1000) {
      video::config_t config {1920, 1080, framerate};
      return std::static_pointer_cast<cuda::nvfbc::display_t>(
        cuda::nvfbc::create_display(platf::memory_kind::cuda, name, config));
    }

    // Runs the loop until the push callback has seen `frames` frames; the
    // callback may change the cursor flag on the way.
    platf::capture_status run_loop(cuda::nvfbc::display_t &shown, int frames, std::atomic<bool> &cursor,
                                   const std::function<void(int)> &on_frame = {}) {
      int pushed = 0;
      auto push = [&](std::shared_ptr<platf::img_t> &&, bool captured) {
        EXPECT_TRUE(captured);
        ++pushed;
        if (on_frame) {
          on_frame(pushed);
        }
        return pushed < frames;
      };
      auto pull = [&](std::shared_ptr<platf::img_t> &img) {
        img = shown.allocate_image();
        return img != nullptr;
      };
      return shown.capture_loop(push, pull, &cursor);
    }

    void script_grabs(std::initializer_list<std::pair<int, NVFBC_BOOL>> grabs) {
      int i = 0;
      for (auto [status, direct] : grabs) {
        nvfbc_->grab_statuses[i] = status;
        nvfbc_->grab_direct[i] = direct;
        ++i;
      }
      nvfbc_->grab_script_length = i;
    }

    stand_in_cuda_script *cuda_ = nullptr;
    stand_in_nvfbc_script *nvfbc_ = nullptr;
    test_support::cuda_host_runtime runtime_;
    std::vector<std::uint8_t> frame_pixels_ = std::vector<std::uint8_t>(3840u * 1080 * 4, 0x40);
  };

  TEST_F(nvfbc_test, OutputsAreListedByNumber) {
    log_capture log;
    EXPECT_EQ(cuda::nvfbc::list_outputs(), (std::vector<std::string> {"0", "1"}));
    for (const char *line : {"Info: Found [2] outputs", "Info: Virtual Desktop: 3840x1080", "Info: XrandR: available",
                             "Info: -- Output --", "Info:   Resolution: 1920x1080", "Info:   Offset: 1920x0"}) {
      EXPECT_TRUE(log.contains(line)) << line << '\n' << log.text();
    }
    EXPECT_EQ(nvfbc_->destroy_handle_calls, 1) << "the listing's handle is gone";
  }

  TEST_F(nvfbc_test, DriverWithoutCaptureSupportIsReportedAndStillListed) {
    nvfbc_->capture_possible = NVFBC_FALSE;
    log_capture log;
    EXPECT_EQ(cuda::nvfbc::list_outputs().size(), 2u);
    EXPECT_TRUE(log.contains("Error: NVidia driver doesn't support NvFBC screencasting"));
  }

  TEST_F(nvfbc_test, NoStatusNoOutputs) {
    nvfbc_->get_status_result = 1;
    log_capture log;
    EXPECT_TRUE(cuda::nvfbc::list_outputs().empty());
    EXPECT_TRUE(log.contains("Error: Failed to get NvFBC status: scripted failure"));
  }

  TEST_F(nvfbc_test, OnlyCudaFramesAreCaptured) {
    log_capture log;
    video::config_t config {1920, 1080, 60};
    for (auto kind : {platf::memory_kind::system, platf::memory_kind::vaapi}) {
      EXPECT_FALSE(cuda::nvfbc::create_display(kind, "", config));
    }
    EXPECT_EQ(log.count("Error: Could not initialize nvfbc display with the given hw device type"), 2);
  }

  TEST_F(nvfbc_test, OutputNameChoosesWhatIsCaptured) {
    struct output_case {
      const char *name;
      bool xrandr;
      int width, x;
      std::uint32_t tracking, output_id;
      const char *warning;  // null: none
    };
    const output_case cases[] {
      {"", true, 3840, 0, NVFBC_TRACKING_SCREEN, 0, nullptr},
      {"1", true, 1920, 1920, NVFBC_TRACKING_OUTPUT, 0x1a2, nullptr},
      {"0", true, 1920, 0, NVFBC_TRACKING_OUTPUT, 0x1a0, nullptr},
      {"7", true, 3840, 0, NVFBC_TRACKING_SCREEN, 0,
       "Warning: Can't stream monitor [7], it needs to be between [0] and [1], defaulting to virtual desktop"},
      {"-1", true, 3840, 0, NVFBC_TRACKING_SCREEN, 0, "Warning: Can't stream monitor [-1]"},
      {"1", false, 3840, 0, NVFBC_TRACKING_SCREEN, 0, "Warning: XrandR not available, streaming entire virtual desktop"},
    };
    for (const auto &c : cases) {
      nvfbc_->xrandr_available = c.xrandr;
      log_capture log;
      auto shown = display(c.name);
      ASSERT_TRUE(shown) << c.name;
      EXPECT_EQ(shown->width, c.width) << c.name;
      EXPECT_EQ(shown->height, 1080);
      EXPECT_EQ(shown->offset_x, c.x) << c.name;
      EXPECT_EQ(shown->env_width, 3840);
      EXPECT_EQ(shown->capture_params.eTrackingType, c.tracking) << c.name;
      EXPECT_EQ(shown->capture_params.dwOutputId, c.output_id) << c.name;
      if (c.warning) {
        EXPECT_TRUE(log.contains(c.warning)) << c.name << '\n' << log.text();
      }
      else {
        EXPECT_EQ(log.count("Warning:"), 0) << c.name;
      }
    }
  }

  TEST_F(nvfbc_test, FrameRateSetsTheDelayAndTheSamplingRate) {
    auto shown = display("", 60);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->delay, std::chrono::nanoseconds {16'666'666});
    EXPECT_EQ(shown->capture_params.dwSamplingRateMs, 16u);
    EXPECT_EQ(shown->capture_params.eCaptureType, NVFBC_CAPTURE_SHARED_CUDA);
    EXPECT_EQ(shown->capture_params.bDisableAutoModesetRecovery, NVFBC_TRUE);
    EXPECT_EQ(nvfbc_->session_calls, 0) << "the loop starts the first session";
  }

  TEST_F(nvfbc_test, CursorChangeRestartsTheSessionWithTheCursorAndWithoutProbing) {
    auto shown = display("");
    ASSERT_TRUE(shown);
    std::atomic<bool> cursor {false};
    auto result = run_loop(*shown, 4, cursor, [&](int frame) {
      if (frame == 2) {
        cursor = true;
      }
    });
    EXPECT_EQ(result, platf::capture_status::captured);
    ASSERT_EQ(nvfbc_->session_calls, 2);
    const auto &first = nvfbc_->sessions[0];
    EXPECT_EQ(first.bWithCursor, NVFBC_FALSE);
    EXPECT_EQ(first.bPushModel, NVFBC_TRUE);
    EXPECT_EQ(first.bAllowDirectCapture, NVFBC_TRUE);
    const auto &second = nvfbc_->sessions[1];
    EXPECT_EQ(second.bWithCursor, NVFBC_TRUE);
    EXPECT_EQ(second.bPushModel, NVFBC_FALSE);
    EXPECT_EQ(second.bAllowDirectCapture, NVFBC_FALSE);
    EXPECT_EQ(second.dwVersion, 64u | 6u << 16 | 0x07u << 24);

    // One probe grab (direct at once), then frames; no probe after the change.
    std::vector<std::uint32_t> timeouts(nvfbc_->grab_timeouts, nvfbc_->grab_timeouts + nvfbc_->grab_calls);
    EXPECT_EQ(timeouts, (std::vector<std::uint32_t> {0, 150, 150, 150, 150}));
    EXPECT_EQ(nvfbc_->destroy_session_calls, 2) << "before the restart, and when the loop ends";
    EXPECT_EQ(nvfbc_->destroy_handle_calls, 1) << "the loop ends the display's handle";
  }

  TEST_F(nvfbc_test, ThreeProbesWithoutDirectCaptureFallBackToTheCopy) {
    auto shown = display("");
    ASSERT_TRUE(shown);
    script_grabs({{NVFBC_SUCCESS, NVFBC_FALSE}, {NVFBC_SUCCESS, NVFBC_FALSE}, {NVFBC_SUCCESS, NVFBC_FALSE}});
    std::atomic<bool> cursor {false};
    log_capture log;
    EXPECT_EQ(run_loop(*shown, 1, cursor), platf::capture_status::captured);
    for (const char *line : {"Direct capture failed attempt [0]", "Direct capture failed attempt [2]",
                             "Direct capture failed, trying the extra copy method"}) {
      EXPECT_TRUE(log.contains(line)) << line;
    }
    ASSERT_EQ(nvfbc_->session_calls, 2);
    const auto &fallback = nvfbc_->sessions[1];
    EXPECT_EQ(fallback.bWithCursor, NVFBC_FALSE);
    EXPECT_EQ(fallback.bPushModel, NVFBC_FALSE);
    EXPECT_EQ(fallback.bAllowDirectCapture, NVFBC_FALSE);
  }

  TEST_F(nvfbc_test, LoopEndsAsNvfbcAndTheConsumerAsk) {
    struct ending_case {
      const char *name;
      std::vector<std::pair<int, NVFBC_BOOL>> grabs;
      bool pull_fails;
      platf::capture_status expected;
    };
    const ending_case cases[] {
      {"recreate while probing", {{NVFBC_ERR_MUST_RECREATE, NVFBC_FALSE}}, false, platf::capture_status::reinit_required},
      {"recreate on a frame", {{NVFBC_SUCCESS, NVFBC_TRUE}, {NVFBC_ERR_MUST_RECREATE, NVFBC_FALSE}}, false,
       platf::capture_status::reinit_required},
      {"failed grab", {{NVFBC_SUCCESS, NVFBC_TRUE}, {3, NVFBC_FALSE}}, false, platf::capture_status::failed},
      {"no free image", {}, true, platf::capture_status::interrupted},
    };
    for (const auto &c : cases) {
      *nvfbc_ = {};
      nvfbc_->screen_width = 64;
      nvfbc_->screen_height = 32;
      nvfbc_->device_buffer = frame_pixels_.data();
      int i = 0;
      for (auto [status, direct] : c.grabs) {
        nvfbc_->grab_statuses[i] = status;
        nvfbc_->grab_direct[i++] = direct;
      }
      nvfbc_->grab_script_length = i;
      auto shown = display("");
      ASSERT_TRUE(shown);
      std::atomic<bool> cursor {false};
      int pulls = 0;
      auto push = [](std::shared_ptr<platf::img_t> &&, bool) {
        return true;
      };
      auto pull = [&](std::shared_ptr<platf::img_t> &img) {
        // The first pull, before any session, is only dropped.
        if (c.pull_fails && pulls++ > 0) {
          return false;
        }
        img = shown->allocate_image();
        return true;
      };
      log_capture log;
      EXPECT_EQ(shown->capture_loop(push, pull, &cursor), c.expected) << c.name;
      if (c.expected == platf::capture_status::failed) {
        EXPECT_TRUE(log.contains("Error: Couldn't capture nvFramebuffer: scripted failure")) << c.name;
      }
      EXPECT_EQ(nvfbc_->destroy_handle_calls, 1) << c.name;
    }
  }

}  // namespace
