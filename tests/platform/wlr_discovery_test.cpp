// Output discovery and display set-up of the wlroots back-end against the
// test compositor.
#include <gtest/gtest.h>

#include "wayland_test_compositor.h"

#include "support/fresh_process.h"
#include "support/log_capture.h"

#include "platform/encode_device.h"
#include "platform/linux/wayland_display.h"
#include "video/config.h"

#include <optional>

namespace {

  using test_support::compositor_settings;
  using test_support::test_compositor;

  // Each fixture test starts a compositor with chosen outputs and then calls the back-end's entry
  // points for listing names, querying outputs and creating a display, which reach it through
  // WAYLAND_DISPLAY. Results are checked in the returned values and in the exact log lines that a
  // log_capture collects while it is in scope. Listing also stores the desktop size in
  // process-wide variables, so a test that reads them lists first. The connection probe keeps its
  // first answer for the life of the process, hence its cases run in fresh processes.
  const video::config_t sixty_fps {1920, 1080, 60};

  // Side by side, so the desktop is 64 + 32 = 96 wide and max(32, 16) = 32 high. Widths, heights
  // and x offsets differ between the two, which makes a wrong choice of output show. The other
  // settings keep their defaults.
  compositor_settings two_outputs() {
    return {{{"DP-1", "First monitor", 0, 0, 64, 32, {}}, {"HDMI-A-1", "Second monitor", 64, 0, 32, 16, {}}}};
  }

  class WaylandDiscovery: public ::testing::Test {
  protected:
    // The old compositor goes first, since WAYLAND_DISPLAY can name just one socket at a time. A
    // failed ASSERT leaves only this function and needs it to return void.
    void start(compositor_settings settings) {
      compositor_.reset();
      compositor_.emplace(std::move(settings));
      ASSERT_TRUE(compositor_->running());
    }
    std::optional<test_compositor> compositor_;
  };

  TEST_F(WaylandDiscovery, ListsNamesInGlobalOrderAndMeasuresTheDesktop) {
    start({{{"DP-1", "First monitor", 0, 0, 1920, 1080, {}}, {"HDMI-A-1", "Second monitor", 1920, 0, 2560, 1440, {}}}});
    log_capture log;
    EXPECT_EQ(wl::list_output_names(), (std::vector<std::string> {"DP-1", "HDMI-A-1"}));
    // Width runs to the right edge of the second output, 1920 + 2560 = 4480; height is the larger
    // of 1080 and 1440.
    EXPECT_EQ(wl::desktop_width.load(), 4480);
    EXPECT_EQ(wl::desktop_height.load(), 1440);
    auto text = log.text();
    // Searches for each line from where the previous one was found, so other lines may stand
    // between them but the order must hold. Returns the first line not found, which the failure
    // message then shows, or an empty string. The lines passed must differ, because the search
    // resumes at the start of the last match.
    auto order = [&](const std::vector<std::string> &lines) {
      std::size_t at = 0;
      for (const auto &line : lines) {
        at = text.find(line + "\n", at);
        if (at == std::string::npos) {
          return line;
        }
      }
      return std::string {};
    };
    EXPECT_EQ(order({"Info: [wayland] Found display [" + compositor_->socket_path() + "]",
                     "Info: [wlgrab] -------- Start of Wayland monitor list --------",
                     "Info: [wlgrab] Monitor 0 is DP-1: First monitor",
                     "Info: [wlgrab] Monitor 1 is HDMI-A-1: Second monitor",
                     "Info: [wlgrab] --------- End of Wayland monitor list ---------"}),
              "")
      << text;
    EXPECT_TRUE(log.contains("Info: [wayland] Found interface: zwlr_screencopy_manager_v1(")) << text;
    EXPECT_TRUE(log.contains("Info: [wayland] Name: HDMI-A-1\n"));
    EXPECT_TRUE(log.contains("Info: [wayland] Offset: 1920x0\n"));
    EXPECT_TRUE(log.contains("Info: [wayland] Logical size: 2560x1440\n"));
  }

  TEST_F(WaylandDiscovery, AnUnnamedOutputGoesByItsPositionAndItsLastModeWins) {
    // Sends 640x480 and 800x600 flagged as current, then 30x20 unflagged. It starts where the
    // first output ends, so the desktop is 100 + 30 = 130 wide and max(50, 20) = 50 high.
    test_support::test_output unnamed {"", "No name", 100, 0, 30, 20, {{640, 480}, {800, 600}}};
    start({{{"DP-1", "Named", 0, 0, 100, 50, {}}, unnamed}});
    EXPECT_EQ(wl::list_output_names(), (std::vector<std::string> {"DP-1", "1"}));
    EXPECT_EQ(wl::desktop_width.load(), 130);
    EXPECT_EQ(wl::desktop_height.load(), 50);

    auto outputs = wl::query_outputs();
    ASSERT_EQ(outputs.size(), 2u);
    // The position "1" is filled in by the listing alone; a query leaves the missing name empty.
    EXPECT_EQ(outputs[1]->name, "");
    EXPECT_EQ(outputs[1]->description, "No name");
    EXPECT_EQ(outputs[1]->viewport.offset_x, 100);
    // The earlier modes claimed to be current; the last event still decides.
    EXPECT_EQ(outputs[1]->viewport.width, 30);
    EXPECT_EQ(outputs[1]->viewport.height, 20);
    EXPECT_EQ(outputs[1]->wl_output, nullptr);
  }

  TEST_F(WaylandDiscovery, MissingGlobalsAreReportedWhereTheyMatter) {
    // One row per absent global, with what listing, querying and display creation should return
    // and log. A null line means that nothing is looked for in the log.
    struct case_t {
      const char *what;
      bool xdg_output;
      std::uint32_t screencopy_version;
      bool linux_dmabuf;
      std::vector<std::string> names;
      const char *listing_line;
      std::size_t queried;
      const char *query_line;
      bool display;
      const char *display_line;
    };
    // The calls need different globals. Without screencopy a query still finds both outputs, while
    // listing gives no names and creation no display. The line logged in that case speaks of
    // wlr-export-dmabuf.
    const case_t cases[] {
      {"no xdg-output", false, 3, true, {}, "Warning: [wlgrab] Missing Wayland wire for xdg_output", 0,
       "Error: [wayland] Missing Wayland wire XDG_OUTPUT", false, "Error: [wlgrab] Missing Wayland wire for xdg_output"},
      {"no screencopy", true, 0, true, {}, "Warning: [wlgrab] Missing Wayland wire for wlr-export-dmabuf", 2, nullptr,
       false, "Error: [wlgrab] Missing Wayland wire for wlr-export-dmabuf"},
      // Its absence shows only at the first frame.
      {"no linux-dmabuf", true, 3, false, {"DP-1", "HDMI-A-1"}, nullptr, 2, nullptr, true, nullptr},
    };
    for (const auto &c : cases) {
      auto settings = two_outputs();
      settings.xdg_output = c.xdg_output;
      settings.screencopy_version = c.screencopy_version;
      settings.linux_dmabuf = c.linux_dmabuf;
      start(settings);
      // A new capture per row, so that a line logged for an earlier row cannot satisfy this one.
      // The three calls below share it, so a match does not tell which of them logged the line.
      log_capture log;
      EXPECT_EQ(wl::list_output_names(), c.names) << c.what;
      EXPECT_EQ(wl::query_outputs().size(), c.queried) << c.what;
      EXPECT_EQ(wl::create_display(platf::memory_kind::cuda, "", sixty_fps) != nullptr, c.display) << c.what;
      for (const char *line : {c.listing_line, c.query_line, c.display_line}) {
        if (line) {
          EXPECT_TRUE(log.contains(std::string {line} + "\n")) << c.what << ": " << line << "\n" << log.text();
        }
      }
    }
  }

  TEST_F(WaylandDiscovery, ACompositorWithoutOutputsListsNothingAndMakesNoDisplay) {
    start({});
    log_capture log;
    EXPECT_TRUE(wl::list_output_names().empty());
    // The sizes outlive a test, so zero also shows that listing replaces what an earlier listing
    // stored.
    EXPECT_EQ(wl::desktop_width.load(), 0);
    EXPECT_EQ(wl::desktop_height.load(), 0);
    EXPECT_TRUE(log.contains("Info: [wlgrab] --------- End of Wayland monitor list ---------"));
    EXPECT_EQ(wl::create_display(platf::memory_kind::vaapi, "", sixty_fps), nullptr);
  }

  TEST_F(WaylandDiscovery, DisplaysChooseTheirOutputByNameThenByPosition) {
    start(two_outputs());
    ASSERT_EQ(wl::list_output_names().size(), 2u);
    struct case_t {
      const char *name;
      std::int32_t offset_x;
      std::int32_t width;
      std::int32_t height;
    };
    // An exact name is tried first, then a position: "1" is no output's name and selects the
    // second one. Out of range, negative, empty and partial names all fall back to the first
    // output.
    const case_t cases[] {
      {"HDMI-A-1", 64, 32, 16},
      {"1", 64, 32, 16},
      {"DP-1", 0, 64, 32},
      {"7", 0, 64, 32},
      {"-1", 0, 64, 32},
      {"", 0, 64, 32},
      {"HDMI", 0, 64, 32},
    };
    for (auto kind : {platf::memory_kind::vaapi, platf::memory_kind::cuda}) {
      for (const auto &c : cases) {
        log_capture log;
        auto display = wl::create_display(kind, c.name, sixty_fps);
        ASSERT_TRUE(display) << c.name;
        ASSERT_TRUE(dynamic_cast<wl::wlr_vram_t *>(display.get())) << c.name;
        EXPECT_EQ(display->offset_x, c.offset_x) << c.name;
        EXPECT_EQ(display->offset_y, 0) << c.name;
        EXPECT_EQ(display->width, c.width) << c.name;
        EXPECT_EQ(display->height, c.height) << c.name;
        EXPECT_EQ(display->env_width, 96) << c.name;
        EXPECT_EQ(display->env_height, 32) << c.name;
        // Only the second output has a non-zero x offset, so the offset tells which description to
        // expect.
        EXPECT_TRUE(log.contains("Info: [wlgrab] Selected monitor [" +
                                 std::string {c.offset_x ? "Second monitor" : "First monitor"} + "] for streaming"))
          << c.name;
        EXPECT_TRUE(log.contains("Debug: [wlgrab] Desktop Resolution: 96x32")) << c.name;
      }
    }
  }

  TEST_F(WaylandDiscovery, FrameIntervalAndMemoryKinds) {
    start(two_outputs());
    struct rate_case {
      int framerate;
      std::int64_t interval_ns;
    };
    // The interval is whole nanoseconds, rounded down: 1,000,000,000 / 60 = 16,666,666.67 becomes
    // 16,666,666.
    for (auto [framerate, interval] : {rate_case {60, 16'666'666}, rate_case {1, 1'000'000'000}}) {
      log_capture log;
      auto display = wl::create_display(platf::memory_kind::cuda, "", {1920, 1080, framerate});
      ASSERT_TRUE(display);
      EXPECT_EQ(static_cast<wl::wlr_t &>(*display).frame_interval.count(), interval);
      EXPECT_TRUE(log.contains("Info: [wlgrab] Requested frame rate [" + std::to_string(framerate) + "fps]"));
    }
    // A rate of 0 has no interval, and creation returns null.
    EXPECT_EQ(wl::create_display(platf::memory_kind::cuda, "", {1920, 1080, 0}), nullptr);

    for (auto kind : {platf::memory_kind::dxgi, platf::memory_kind::videotoolbox, platf::memory_kind::unknown}) {
      log_capture log;
      EXPECT_EQ(wl::create_display(kind, "", sixty_fps), nullptr);
      EXPECT_TRUE(log.contains("Error: [wlgrab] Could not initialize display with the given hw device type.\n"));
      // The kind is refused before any connection is made, so no display is reported as found.
      EXPECT_FALSE(log.contains("[wayland] Found display"));
    }
  }

  TEST_F(WaylandDiscovery, DisplayImagesAndEncodeDevicesFollowTheMemoryKind) {
    start(two_outputs());
    auto display = wl::create_display(platf::memory_kind::vaapi, "", sixty_fps);
    ASSERT_TRUE(display);
    auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(display->allocate_image());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 64);
    EXPECT_EQ(img->height, 32);
    // An image for dma-buf capture has the output's size but no pixel memory of its own, and its
    // descriptors start at -1 because 0 is a valid one.
    EXPECT_EQ(img->data, nullptr);
    EXPECT_EQ(img->pixel_pitch, 0);
    EXPECT_EQ(img->sequence, 0u);
    EXPECT_EQ(img->pixels_serial, ~std::uint64_t {0});
    for (int fd : img->surface.fds) {
      EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(display->dummy_img(img.get()), 0);
    EXPECT_FALSE(img->frame_timestamp);

    // A memory kind the GPU layer does not serve gets the plain device.
    auto plain = wl::create_display(platf::memory_kind::cuda, "", sixty_fps);
    ASSERT_TRUE(plain);
    // Changed after creation, so that only the choice of encode device sees this kind.
    static_cast<wl::wlr_t &>(*plain).memory_kind = platf::memory_kind::system;
    auto device = plain->create_avcodec_device(platf::pixel_format::nv12);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->data, nullptr);
  }


  TEST(WaylandConnectionProbe, AnswersOncePerProcess) {
    test_support::in_fresh_process([] {
      ::unsetenv("WAYLAND_DISPLAY");
      log_capture log;
      EXPECT_TRUE(wl::connection_unavailable());
      EXPECT_TRUE(log.contains("Error: [wayland] Environment variable WAYLAND_DISPLAY has not been defined\n"));
      test_compositor compositor {two_outputs()};
      ASSERT_TRUE(compositor.running());
      // The first answer stands although a compositor now runs; the listing below connects anew
      // and finds its outputs.
      EXPECT_TRUE(wl::connection_unavailable());
      EXPECT_EQ(wl::list_output_names().size(), 2u);
    });
    test_support::in_fresh_process([] {
      {
        // The inner scope ends the compositor before the second question. The answer remains
        // false, and the empty log shows that no new connection was tried.
        test_compositor compositor {two_outputs()};
        ASSERT_TRUE(compositor.running());
        EXPECT_FALSE(wl::connection_unavailable());
      }
      log_capture log;
      EXPECT_FALSE(wl::connection_unavailable());
      EXPECT_FALSE(log.contains("[wayland]"));
    });
  }

  TEST(WaylandConnection, DisplaysThatAreNotThereFailCleanly) {
    log_capture log;
    ::setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-0", 1);
    EXPECT_TRUE(wl::list_output_names().empty());
    EXPECT_TRUE(wl::query_outputs().empty());
    EXPECT_EQ(wl::create_display(platf::memory_kind::cuda, "", sixty_fps), nullptr);
    // One line for each of the three calls above: each tries to connect for itself.
    EXPECT_EQ(log.count("Error: [wayland] Couldn't connect to Wayland display: /nonexistent/wayland-0\n"), 3);
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_TRUE(wl::list_output_names().empty());
    EXPECT_TRUE(log.contains("Error: [wayland] Environment variable WAYLAND_DISPLAY has not been defined\n"));
  }

  TEST(WaylandSystemImages, HoldTheDisplaysSizeInBgraBytes) {
    wl::img_t img {40, 30};
    EXPECT_EQ(img.width, 40);
    EXPECT_EQ(img.height, 30);
    EXPECT_EQ(img.pixel_pitch, 4);
    // 40 pixels of 4 bytes make 160 bytes a row, with no padding, so 30 rows take 4800 bytes.
    EXPECT_EQ(img.row_pitch, 160);
    // The whole array is writable (ASan checks the bounds).
    std::fill_n(img.data, 40 * 30 * 4, std::uint8_t {0x7f});
    EXPECT_FALSE(img.frame_timestamp);
  }

}  // namespace
