// The wlroots back-end against a real compositor: headless sway, which
// offers screencopy with shared-memory buffers only.
#include <gtest/gtest.h>

#include "capture_helpers.h"
#include "sway_session.h"

#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/common.h"
#include "platform/linux/graphics_entry_points.h"
#include "platform/linux/wayland_display.h"
#include "video/config.h"

namespace {

  // Requested stream mode for the displays these tests create. The outputs have sizes of their
  // own: HEADLESS-2 is 1280 wide and its display must report 1280, not the 1920 asked for here.
  const video::config_t sixty_fps {1920, 1080, 60};
  const std::vector<std::string> both_outputs {"HEADLESS-1", "HEADLESS-2"};

  // GoogleTest builds a new fixture object for each test, so sway_ starts a fresh compositor each
  // time and layout changes made by one test cannot reach the next.
  class Sway: public ::testing::Test {
  protected:
    // The session member is constructed before this runs, so only its state needs checking. A
    // fatal assertion here keeps the test body from running against a compositor that is not
    // there.
    void SetUp() override {
      config::video.capture = "";
      ASSERT_TRUE(sway_.running()) << "sway did not start:\n" << sway_.log();
    }
    test_support::sway_session sway_;
  };

  // The desktop size is the bounding box of the outputs. Side by side it is 1920 + 1280 = 3200
  // wide and 1080 high, the taller of 1080 and 720. With HEADLESS-2 moved below, it is 1920 wide
  // and 1080 + 720 = 1800 high.
  TEST_F(Sway, TheListingNamesBothOutputsAndFollowsTheirMoves) {
    log_capture log;
    EXPECT_EQ(wl::list_output_names(), both_outputs);
    EXPECT_EQ(wl::desktop_width.load(), 3200);
    EXPECT_EQ(wl::desktop_height.load(), 1080);
    EXPECT_TRUE(log.contains("Info: [wayland] Found display [" + sway_.wayland_socket() + "]\n"));
    EXPECT_TRUE(log.contains("Info: [wlgrab] -------- Start of Wayland monitor list --------\n"
                             "Info: [wlgrab] Monitor 0 is HEADLESS-1: "))
      << log.text();
    EXPECT_TRUE(log.contains("Info: [wlgrab] Monitor 1 is HEADLESS-2: "));
    EXPECT_TRUE(log.contains("Info: [wlgrab] --------- End of Wayland monitor list ---------\n"));

    ASSERT_EQ(sway_.swaymsg("output HEADLESS-2 position 0 1080"), 0);
    // swaymsg returning 0 does not by itself show that the new layout is visible to clients, so
    // wait for it before listing again; otherwise the old position could be read.
    ASSERT_TRUE(sway_.wait_for_output("HEADLESS-2", 0, 1080, 1280, 720));
    EXPECT_EQ(wl::list_output_names(), both_outputs);
    EXPECT_EQ(wl::desktop_width.load(), 1920);
    EXPECT_EQ(wl::desktop_height.load(), 1800);

    ASSERT_EQ(sway_.swaymsg("output HEADLESS-1 mode 1600x900"), 0);
    ASSERT_TRUE(sway_.wait_for_output("HEADLESS-1", 0, 0, 1600, 900));
    auto outputs = wl::query_outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0]->viewport.width, 1600);
    EXPECT_EQ(outputs[0]->viewport.height, 900);
    // Shrinking HEADLESS-1 to 900 rows does not pull the other output up: it stays at y 1080,
    // leaving a gap of 180 rows.
    EXPECT_EQ(outputs[1]->viewport.offset_y, 1080);

    ASSERT_EQ(sway_.swaymsg("create_output"), 0);
    EXPECT_EQ(wl::list_output_names().size(), 3u);
  }

  TEST_F(Sway, GpuDisplaysChooseTheirOutputAndOtherKindsAreRefused) {
    ASSERT_EQ(wl::list_output_names(), both_outputs);
    struct case_t {
      const char *name;
      std::int32_t offset_x;
      std::int32_t width;
    };
    // An output can be given by name or by its index in the listing, so "1" and HEADLESS-2 both
    // give offset 1920. An index outside the list, such as 7 or -1, falls back to the first output
    // at offset 0 instead of failing.
    const case_t cases[] {
      {"HEADLESS-2", 1920, 1280}, {"1", 1920, 1280}, {"HEADLESS-1", 0, 1920},
      {"7", 0, 1920},             {"-1", 0, 1920},   {"", 0, 1920},
    };
    for (auto kind : {platf::memory_kind::vaapi, platf::memory_kind::cuda}) {
      for (const auto &c : cases) {
        auto display = wl::create_display(kind, c.name, sixty_fps);
        ASSERT_TRUE(display) << c.name;
        EXPECT_EQ(display->offset_x, c.offset_x) << c.name;
        EXPECT_EQ(display->width, c.width) << c.name;
        // The env size describes the whole desktop, so it stays 3200x1080 whichever output was
        // chosen.
        EXPECT_EQ(display->env_width, 3200) << c.name;
        EXPECT_EQ(display->env_height, 1080) << c.name;
      }
    }

    log_capture log;
    EXPECT_EQ(wl::create_display(platf::memory_kind::dxgi, "", sixty_fps), nullptr);
    EXPECT_TRUE(log.contains("Error: [wlgrab] Could not initialize display with the given hw device type.\n"));
  }

  TEST_F(Sway, SharedMemoryFramesAskForANewDisplay) {
    auto display = wl::create_display(platf::memory_kind::vaapi, "HEADLESS-2", sixty_fps);
    ASSERT_TRUE(display);
    log_capture log;
    // Creating the display succeeds even though its frames cannot be used; the refusal appears
    // only once capturing starts, as a status and with nothing pushed.
    auto run = test_support::record_pushes(*display, 1);
    EXPECT_EQ(run.status, platf::capture_status::reinit_required);
    EXPECT_TRUE(run.pushes.empty());
    EXPECT_TRUE(log.contains("Warning: [wayland] SHM capture not implemented\n")) << log.text();
  }

  TEST_F(Sway, TheSystemMemoryDisplayNeedsDmaBufImportFromEgl) {
    // Rules out a missing EGL library first, so that the null displays below can be put down to
    // the missing extension.
    ASSERT_NE(egl::load_library(), 0);
    for (auto kind : {platf::memory_kind::system, platf::memory_kind::other}) {
      // A new log for each kind, so that messages from the first cannot satisfy the checks for the
      // second.
      log_capture log;
      EXPECT_EQ(wl::create_display(kind, "", sixty_fps), nullptr);
      EXPECT_TRUE(log.contains("Info: [wlgrab] Selected monitor ["));
      EXPECT_TRUE(log.contains("Error: Missing extension: [EGL_EXT_image_dma_buf_import]\n")) << log.text();
    }
  }

  TEST_F(Sway, TheCaptureProbeFindsWlrootsAndTheDisplaySpansTheDesktop) {
    log_capture log;
    // Declared before the display, so it is destroyed after it: the platform stays started for as
    // long as the display exists.
    auto guard = platf::platform_startup();
    EXPECT_TRUE(guard);
    EXPECT_EQ(platf::capture_backend_set.load(), std::uint32_t {platf::backend_wlr});
    EXPECT_EQ(platf::window_system.load(), platf::window_system_t::wayland);
    // Wlroots found: KMS is not probed.
    EXPECT_FALSE(log.contains("kmsgrab")) << log.text();
    EXPECT_EQ(platf::list_display_outputs(platf::memory_kind::system), both_outputs);

    auto display = platf::select_display_backend(platf::memory_kind::cuda, "HEADLESS-2", sixty_fps);
    ASSERT_TRUE(display);
    EXPECT_TRUE(log.contains("Info: Screencasting with Wayland's protocol\n"));
    EXPECT_EQ(display->env_width, 3200);
    EXPECT_EQ(display->env_height, 1080);
    EXPECT_EQ(display->offset_x, 1920);

    // Selection is stricter than wl::create_display: an output that is not listed gives no display
    // here, rather than falling back to the first one.
    EXPECT_EQ(platf::select_display_backend(platf::memory_kind::cuda, "HEADLESS-9", sixty_fps), nullptr);
    EXPECT_TRUE(log.contains("Error: Selected capture output is unavailable: [HEADLESS-9]\n"));
  }

}  // namespace
