// Its own program: whether the X11 libraries count as usable is decided once
// per process, and here that first decision is made without a desktop.
#include <gtest/gtest.h>

#include "support/fresh_process.h"
#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/common.h"
#include "platform/linux/x11_display.h"
#include "video/config.h"

#include <cstdlib>
#include <filesystem>

namespace {

  const video::config_t sixty_fps {1920, 1080, 60};

  // A display number no X server listens on.
  std::string unused_display() {
    for (int n = 90; n < 200; ++n) {
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        return ":" + std::to_string(n);
      }
    }
    return ":199";
  }

}  // namespace

TEST(CaptureWithoutDisplay, ProbeFailsCleanlyAndNothingCaptures) {
  test_support::in_fresh_process([] {
    config::video.capture = "";
    ::unsetenv("WAYLAND_DISPLAY");

    // A session variable naming a server that is not there.
    ::setenv("DISPLAY", unused_display().c_str(), 1);
    {
      log_capture log;
      EXPECT_EQ(platf::platform_startup(), nullptr);
      EXPECT_EQ(platf::capture_backend_set.load(), 0u);
      EXPECT_EQ(platf::window_system.load(), platf::window_system_t::x11);
      EXPECT_TRUE(log.contains("Info: Detecting displays"));
      EXPECT_TRUE(log.contains("Error: Unable to initialize capture method"));
      EXPECT_EQ(std::string {std::getenv("AMD_DEBUG")}, "lowlatencyenc");
      EXPECT_EQ(std::string {std::getenv("RADV_PERFTEST")}, "video_encode");

      EXPECT_TRUE(platf::list_display_outputs(platf::memory_kind::system).empty());
      EXPECT_EQ(platf::select_display_backend(platf::memory_kind::system, "", sixty_fps), nullptr);
      EXPECT_EQ(platf::x11_make_display(platf::memory_kind::system, "", sixty_fps), nullptr);
      EXPECT_TRUE(log.contains("Error: Could not open X11 display"));
    }

    // No session at all: X11 is not even probed.
    ::unsetenv("DISPLAY");
    log_capture log;
    EXPECT_EQ(platf::probe_capture_backends(), 1);
    EXPECT_EQ(platf::window_system.load(), platf::window_system_t::none);
    EXPECT_FALSE(log.contains("Detecting displays"));
    EXPECT_TRUE(log.contains("Error: Unable to initialize capture method"));
  });
}

TEST(CaptureWithoutDisplay, ListingFirstCalledOutsideASessionKeepsX11Off) {
  test_support::in_fresh_process([] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    platf::window_system = platf::window_system_t::none;
    log_capture log;
    EXPECT_TRUE(platf::x11_list_outputs().empty());
    EXPECT_TRUE(log.contains("Error: Couldn't init x11 libraries"));

    // The decision stands even once a session appears.
    ::setenv("DISPLAY", unused_display().c_str(), 1);
    EXPECT_EQ(platf::probe_capture_backends(), 1);
    EXPECT_EQ(log.count("Error: Couldn't init x11 libraries"), 2);
    EXPECT_FALSE(log.contains("Detecting displays"));
  });
}

TEST(CaptureWithoutDisplay, ConfiguredBackEndsOutsideTheirSessionAreNotProbed) {
  struct case_t {
    const char *capture;
    const char *wayland_display;
    const char *display;
  };
  const case_t cases[] {
    {"x11", "wayland-0", nullptr},
    {"wlr", nullptr, unused_display().c_str()},
    {"KMS", nullptr, nullptr},
    {"bogus", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    config::video.capture = c.capture;
    c.wayland_display ? ::setenv("WAYLAND_DISPLAY", c.wayland_display, 1) : ::unsetenv("WAYLAND_DISPLAY");
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    log_capture log;
    EXPECT_EQ(platf::platform_startup(), nullptr) << c.capture;
    EXPECT_FALSE(log.contains("Detecting displays")) << c.capture;
    EXPECT_TRUE(log.contains("Error: Unable to initialize capture method")) << c.capture;
  }
  config::video.capture = "";
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
}
