#pragma once
// A private Xvfb with a solid desktop colour, the process hub and the task
// pool that capture needs, and a clean probe configuration for each test.

// GoogleTest first: the Xlib headers define macros such as None and Bool.
#include <gtest/gtest.h>

#include "platform/x11_test_fixture.h"

#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "video/encoder_probe.h"
#include "video/stream_records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace test_support {

  // The desktop colour the tests look for in decoded frames (blue, green, red).
  inline constexpr bgr desktop_colour {0xc0, 0x50, 0x20};
  inline constexpr const char *desktop_colour_name = "#2050c0";

  class xvfb_desktop: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_video_ = config::video;
      config::video.capture = "";
      config::video.encoder = "";
      config::video.hevc_mode = 0;
      config::video.av1_mode = 0;
      config::video.output_name = "";
      process_mail_hub = safe::make_mail_hub();
      video::display_cursor = false;
      server_ = std::make_unique<xvfb_server>(true);
      ASSERT_TRUE(server_->running()) << "Xvfb did not start";
      ASSERT_EQ(run_x_client(std::string {"xsetroot -solid "} + desktop_colour_name), 0);
    }

    void TearDown() override {
      server_.reset();
      config::video = saved_video_;
      video::display_cursor = true;
    }

    std::unique_ptr<xvfb_server> server_;
    config::video_t saved_video_;
  };

  // The same desktop with the encoders probed on it, for tests that stream.
  class probed_desktop: public xvfb_desktop {
  protected:
    void SetUp() override {
      xvfb_desktop::SetUp();
      if (HasFatalFailure()) {
        return;
      }
      ASSERT_EQ(video::probe_encoder_support(0), 0);
    }
  };

  // Whether the condition came true within the time; threads of their own
  // make it so, at their own pace.
  inline bool waits_for(const std::function<bool()> &condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

}  // namespace test_support
