// Screencopy frames into dma-bufs against the test compositor, with memfd
// buffer objects standing for GBM; and the real GBM path of this machine.
#include <gtest/gtest.h>

#include "capture_helpers.h"
#include "memfd_allocator.h"
#include "wayland_test_compositor.h"

#include "support/log_capture.h"
#include "support/temp_directory.h"

#include "foundation/config.h"
#include "platform/linux/wayland_display.h"
#include "video/config.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace {

  using test_support::compositor_settings;
  using test_support::frame_plan;
  using test_support::memfd_allocator;
  using test_support::test_compositor;

  // Tests run a display's capture loop through record_pushes and compare up to three views of the
  // same frames: the pushed images, the compositor's own record, and memfd_allocator's counts of
  // buffer objects and open descriptors. The plans handed over at start decide how the compositor
  // answers each frame request. The allocator's counters and failure switches are static, so cases
  // reset what they switch on, and teardown demands that creations and destructions balance. The
  // compositor works on its own thread, so what it does with a client's requests is waited for
  // rather than read at once.
  const video::config_t sixty_fps {1920, 1080, 60};
  // Has to equal the default colour in compositor_settings, which two_outputs leaves as it is.
  constexpr std::uint32_t painted = 0xff3090c0;

  compositor_settings two_outputs() {
    return {{{"DP-1", "First monitor", 0, 0, 64, 32, {}}, {"HDMI-A-1", "Second monitor", 64, 0, 32, 16, {}}}};
  }

  // The first pixel word of a one-plane dma-buf frame.
  std::optional<std::uint32_t> first_word(const egl::surface_descriptor &surface) {
    // For a 64x32 frame this is 256 * 32 = 8192 bytes. mmap takes only offsets that are multiples
    // of the page size, so the plane has to start on a page boundary.
    auto length = std::size_t {surface.pitches[0]} * surface.height;
    void *mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, surface.fds[0], surface.offsets[0]);
    if (mapped == MAP_FAILED) {
      // An empty result compares unequal to any colour, so a frame that cannot be mapped fails the
      // caller's check.
      return std::nullopt;
    }
    std::uint32_t word;
    std::memcpy(&word, mapped, 4);
    ::munmap(mapped, length);
    return word;
  }

  // The link in /proc names what the descriptor refers to. A closed descriptor gives an error, and
  // a number reused for another file gives another target; both count as false.
  bool names_a_buffer_object(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && target.string().find(memfd_allocator::buffer_name) != std::string::npos;
  }

  // The compositor closes its copies of a client's buffers once it has seen
  // the client go.
  bool eventually_no_buffers() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (memfd_allocator::open_buffers() != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  class WaylandDmabufCapture: public ::testing::Test {
  protected:
    void SetUp() override {
      // The grabber opens the render node before it makes a GBM device.
      std::ofstream {render_node_.path() / "renderD128"};
      config::video.adapter_name = (render_node_.path() / "renderD128").string();
    }
    // The display goes first, while its compositor still lives; ending the compositor then drops
    // the descriptors it held in this same process. Only after both are the counts final. Images
    // held by a test's locals are gone by now, as the test body has returned.
    void TearDown() override {
      display_.reset();
      compositor_.reset();
      config::video.adapter_name.clear();
      EXPECT_EQ(memfd_allocator::open_buffers(), 0);
      EXPECT_EQ(memfd_allocator::buffers_created, memfd_allocator::buffers_destroyed);
      EXPECT_EQ(memfd_allocator::devices_created, memfd_allocator::devices_destroyed);
    }

    // An old display is dropped before its compositor. The plans are in place before the display
    // exists, so its first frame request takes the first plan. The empty name selects the first
    // output, 64x32.
    void start(compositor_settings settings, std::vector<frame_plan> plans = {}) {
      display_.reset();
      compositor_.reset();
      compositor_.emplace(std::move(settings));
      ASSERT_TRUE(compositor_->running());
      compositor_->plan(std::move(plans));
      display_ = wl::create_display(platf::memory_kind::cuda, "", sixty_fps);
      ASSERT_TRUE(display_);
    }

    // Requests the loop queued last (buffer destroys) reach the compositor
    // with the display's next request; a roundtrip sends them now.
    void settle() { static_cast<wl::wlr_t &>(*display_).connection.roundtrip(); }

    test_support::temp_directory render_node_;
    memfd_allocator allocator_;
    std::optional<test_compositor> compositor_;
    std::shared_ptr<platf::display_t> display_;
  };

  TEST_F(WaylandDmabufCapture, FramesOfThePaintedColourArriveInOrderAndEachBufferHasOneOwner) {
    start(two_outputs());
    auto run = test_support::record_pushes(*display_, 3);
    EXPECT_EQ(run.status, platf::capture_status::captured);
    ASSERT_EQ(run.pushes.size(), 3u);
    std::vector<int> descriptors;
    for (std::size_t i = 0; i < run.pushes.size(); ++i) {
      const auto &pushed = run.pushes[i];
      EXPECT_TRUE(pushed.frame_captured);
      auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(pushed.img);
      ASSERT_TRUE(img);
      EXPECT_EQ(img->sequence, i + 1);
      EXPECT_EQ(img->surface.width, 64);
      EXPECT_EQ(img->surface.height, 32);
      // 64 pixels of 4 bytes each; the second descriptor stays at -1 because the frame has a
      // single plane.
      EXPECT_EQ(img->surface.pitches[0], 256u);
      EXPECT_EQ(img->surface.fds[1], -1);
      EXPECT_FALSE(img->frame_timestamp);
      // Still open and still the frame's buffer: the grabber closed nothing it gave away.
      ASSERT_TRUE(names_a_buffer_object(img->surface.fds[0]));
      EXPECT_EQ(first_word(img->surface), painted);
      descriptors.push_back(img->surface.fds[0]);
    }
    // All three descriptors are open at once, so a repeated number would mean two images owning
    // the same one.
    EXPECT_EQ(std::set<int>(descriptors.begin(), descriptors.end()).size(), 3u);
    EXPECT_EQ(compositor_->record().overlay_cursor, (std::vector<int> {1, 1, 1}));
    EXPECT_EQ(memfd_allocator::buffers_created, 3);
    EXPECT_EQ(memfd_allocator::devices_created, 1);

    // The images own their buffers: only they still hold them.
    settle();
    // One per image. The compositor's copies would count here too, which is why the roundtrip
    // comes first.
    EXPECT_EQ(memfd_allocator::open_buffers(), 3);
    run.pushes.clear();
    EXPECT_EQ(memfd_allocator::open_buffers(), 0);

    // The loop keeps no state between runs; without the cursor flag the
    // compositor is asked for frames without the pointer.
    auto again = test_support::record_pushes(*display_, 1, false);
    ASSERT_EQ(again.pushes.size(), 1u);
    // The sequence belongs to the display and goes on across runs: after 3 frames the next is 4.
    EXPECT_EQ(std::dynamic_pointer_cast<egl::img_descriptor_t>(again.pushes[0].img)->sequence, 4u);
    EXPECT_EQ(compositor_->record().overlay_cursor.back(), 0);
    settle();
    // Three buffers from the first run and one from the second. The compositor handles the
    // destroys on its own thread, hence the wait.
    EXPECT_TRUE(compositor_->wait_for([](const auto &r) { return r.buffers_destroyed == 4; }));
  }

  TEST_F(WaylandDmabufCapture, EachWayAFrameEndsGivesItsStatus) {
    // A plan and the failures to switch on, with the status the loop should return. A null line
    // means that no log line is checked.
    struct case_t {
      const char *what;
      frame_plan plan;
      bool dmabuf_global;
      bool fail_buffers;
      bool fail_descriptors;
      platf::capture_status status;
      const char *line;
    };
    using ending = frame_plan::ending;
    // With both kinds offered, dma-buf is taken. A width of 48 against the output's 64 asks for a
    // new display, and an inverted frame is still delivered. The remaining rows each stop the
    // frame at a different step.
    const case_t cases[] {
      {"both offers", {.offer_shm = true}, true, false, false, platf::capture_status::captured, nullptr},
      {"y-inverted", {.flags = 1}, true, false, false, platf::capture_status::captured,
       "Verbose: Frame flags: 1 (y_invert)"},
      {"shared memory only", {.offer_shm = true, .offer_dmabuf = false}, true, false, false,
       platf::capture_status::reinit_required, "Warning: [wayland] SHM capture not implemented"},
      {"dma-buf without the global", {}, false, false, false, platf::capture_status::reinit_required,
       "Error: [wayland] No supported buffer types"},
      {"copy failed", {.end = ending::failed}, true, false, false, platf::capture_status::reinit_required,
       "Error: [wayland] Frame capture failed"},
      {"parameters refused", {.end = ending::params_failed}, true, false, false,
       platf::capture_status::reinit_required, "Error: [wayland] Failed to create buffer from params"},
      {"another size", {.width = 48}, true, false, false, platf::capture_status::reinit_required, nullptr},
      {"no buffer object", {}, true, true, false, platf::capture_status::reinit_required,
       "Error: Failed to create GBM buffer"},
      {"no buffer descriptor", {}, true, false, true, platf::capture_status::reinit_required,
       "Error: Failed to get buffer FD"},
    };
    for (const auto &c : cases) {
      auto settings = two_outputs();
      settings.linux_dmabuf = c.dmabuf_global;
      start(settings, {c.plan});
      // Set only after start and cleared after the run, because these switches are static and
      // would carry over into the next row.
      memfd_allocator::fail_buffers = c.fail_buffers;
      memfd_allocator::fail_descriptors = c.fail_descriptors;
      log_capture log;
      auto run = test_support::record_pushes(*display_, 1);
      EXPECT_EQ(run.status, c.status) << c.what;
      EXPECT_EQ(run.pushes.size(), c.status == platf::capture_status::captured ? 1u : 0u) << c.what;
      if (c.line) {
        EXPECT_TRUE(log.contains(std::string {c.line} + "\n")) << c.what << "\n" << log.text();
      }
      memfd_allocator::fail_buffers = memfd_allocator::fail_descriptors = false;
      // Images and display both hold buffers, so both go before the wait; what then remains open
      // are the compositor's copies.
      run.pushes.clear();
      display_.reset();
      EXPECT_TRUE(eventually_no_buffers()) << c.what;
      EXPECT_EQ(memfd_allocator::buffers_created, memfd_allocator::buffers_destroyed) << c.what;
    }
  }

  TEST_F(WaylandDmabufCapture, AManagerBelowVersionThreeGivesOneEmptyPushASecond) {
    auto settings = two_outputs();
    // The screencopy protocol announces dma-bufs and the end of the buffer list only from version
    // 3 on, so the loop never learns that it may copy.
    settings.screencopy_version = 2;
    start(settings);
    auto started = std::chrono::steady_clock::now();
    auto run = test_support::record_pushes(*display_, 2);
    EXPECT_EQ(run.status, platf::capture_status::captured);
    ASSERT_EQ(run.pushes.size(), 2u);
    auto previous = started;
    for (const auto &pushed : run.pushes) {
      EXPECT_FALSE(pushed.frame_captured);
      EXPECT_EQ(pushed.img, nullptr);
      // Pushes are a second apart, the first measured from before the run; 10 ms are allowed for
      // timing.
      EXPECT_GE(pushed.at - previous, std::chrono::milliseconds(990));
      previous = pushed.at;
    }
    // Only buffer events came: nothing was ever allocated or copied.
    EXPECT_EQ(memfd_allocator::buffers_created, 0);
    EXPECT_EQ(compositor_->record().copies, 0);
  }

  TEST_F(WaylandDmabufCapture, AFrameLatePastTheTimeLimitIsCancelledBeforeTheNextRequest) {
    // Only the first frame is late; later requests take the default plan and end at once.
    start(two_outputs(), {{.delay = std::chrono::seconds(4)}});
    auto run = test_support::record_pushes(*display_, 3);
    EXPECT_EQ(run.status, platf::capture_status::captured);
    ASSERT_EQ(run.pushes.size(), 3u);
    EXPECT_FALSE(run.pushes[0].frame_captured);
    EXPECT_EQ(run.pushes[0].img, nullptr);
    for (std::size_t i = 1; i < 3; ++i) {
      auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(run.pushes[i].img);
      ASSERT_TRUE(run.pushes[i].frame_captured && img);
      // The push without a frame uses no sequence number, so pushes 1 and 2 carry 1 and 2.
      EXPECT_EQ(img->sequence, i);
      ASSERT_TRUE(names_a_buffer_object(img->surface.fds[0]));
      EXPECT_EQ(first_word(img->surface), painted);
    }
    // The late frame was withdrawn with its buffer, parameters and descriptor
    // before the next request; it never ended.
    settle();
    EXPECT_TRUE(compositor_->wait_for([](const auto &r) { return r.frames_cancelled == 1 && r.buffers_destroyed == 3; }));
    auto record = compositor_->record();
    // One request withdrawn and two that ended.
    EXPECT_EQ(record.captures, 3);
    EXPECT_EQ(record.frames_ended, 2);
    EXPECT_EQ(memfd_allocator::buffers_created, 3);
    EXPECT_EQ(memfd_allocator::buffers_destroyed, 3);
    // Destroying a buffer object does not close the descriptor its image owns: all 3 objects are
    // gone, yet the 2 delivered images still hold one each.
    EXPECT_EQ(memfd_allocator::open_buffers(), 2);
  }

  TEST_F(WaylandDmabufCapture, ALostCompositorAsksForANewDisplay) {
    start(two_outputs(), {{.end = frame_plan::ending::never}});
    // The frame never ends by itself, so the loop is sure to be waiting when the connection drops.
    // This thread alone touches compositor_ until the join below.
    std::thread gone {[this] {
      // Once the frame is being copied; the compositor then goes away.
      compositor_->wait_for([](const auto &r) { return r.copies == 1; });
      compositor_.reset();
    }};
    log_capture log;
    auto run = test_support::record_pushes(*display_, 3);
    gone.join();
    EXPECT_EQ(run.status, platf::capture_status::reinit_required);
    EXPECT_TRUE(run.pushes.empty());
    EXPECT_TRUE(log.contains("Error: [wayland] Lost the connection to the compositor\n"));
  }

  TEST(WaylandGbm, WithoutARenderNodeTheFrameFailsAndAsksForANewDisplay) {
    // With a real render node the open would succeed and the expected error would not appear.
    if (std::filesystem::exists("/dev/dri/renderD128")) {
      GTEST_SKIP() << "this machine has a render node";
    }
    config::video.adapter_name.clear();
    test_compositor compositor {two_outputs()};
    ASSERT_TRUE(compositor.running());
    // Creation succeeds without a render node, which is opened only when a frame needs a buffer.
    auto display = wl::create_display(platf::memory_kind::vaapi, "", sixty_fps);
    ASSERT_TRUE(display);
    log_capture log;
    auto run = test_support::record_pushes(*display, 1);
    EXPECT_EQ(run.status, platf::capture_status::reinit_required);
    // Both lines are matched as one string, so the second must follow the first directly.
    EXPECT_TRUE(log.contains("Error: [wayland] Failed to open DRM render node: /dev/dri/renderD128\n"
                             "Error: Failed to initialize GBM\n"))
      << log.text();
  }

}  // namespace
