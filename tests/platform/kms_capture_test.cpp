// KMS frames over fake cards: the dma-buf capture loop and its statuses,
// the cursor plane's copy, HDR metadata, and the software cursor.
#include <gtest/gtest.h>

#include "capture_helpers.h"
#include "fake_drm.h"

#include "support/log_capture.h"

#include "platform/linux/graphics_gbm.h"
#include "platform/linux/kms_display.h"
#include "platform/linux/kms_outputs.h"
#include "video/config.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>

namespace {

  using platf::capture_status;
  using test_support::fake_card;
  using test_support::fake_drm;
  using test_support::one_monitor_card;

  const video::config_t sixty_fps {1920, 1080, 60};

  std::vector<std::uint8_t> bytes_of(int fd, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    void *mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      return {};
    }
    std::memcpy(bytes.data(), mapped, length);
    ::munmap(mapped, length);
    return bytes;
  }

  std::uint32_t cursor_word(const std::vector<std::uint8_t> &pixels, int source_width, int x, int y) {
    std::uint32_t word;
    std::memcpy(&word, pixels.data() + (static_cast<std::size_t>(y) * source_width + x) * 4, 4);
    return word;
  }

  class KmsCapture: public ::testing::Test {
  protected:
    void SetUp() override {
      ASSERT_EQ(gbm::load_entry_points(), 0);
      ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
      display_.reset();
      EXPECT_EQ(fake_drm::open_exports(), 0);
    }

    // One 64x32 monitor with a 64x64 cursor plane, bound as a dma-buf display.
    fake_card &start(const std::function<void(fake_card &)> &adjust = {}) {
      display_.reset();
      drm_.emplace();
      auto card = one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32);
      test_support::add_cursor_plane(card, 64, 48);
      if (adjust) {
        adjust(card);
      }
      auto &added = drm_->add(card);
      platf::kms::list_outputs(platf::memory_kind::unknown);
      display_ = std::dynamic_pointer_cast<platf::kms::display_t>(
        platf::kms::make_display(platf::memory_kind::other, "0", sixty_fps));
      EXPECT_TRUE(display_);
      return added;
    }

    std::optional<fake_drm> drm_;
    std::shared_ptr<platf::kms::display_t> display_;
  };

  TEST_F(KmsCapture, FramesCarryTheirSequenceAndDescriptorsOfTheirOwn) {
    auto &card = start([](fake_card &card) {
      auto &framebuffer = card.framebuffer(100);
      framebuffer.handles[1] = 3;
      framebuffer.pitches[1] = 128;
      framebuffer.offsets[1] = 64;
      card.buffers[3] = std::vector<std::uint8_t>(4096, 0x33);
    });
    ASSERT_TRUE(display_);
    auto run = test_support::record_pushes(*display_, 3);
    EXPECT_EQ(run.status, capture_status::captured);
    ASSERT_EQ(run.pushes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(run.pushes[i].img);
      ASSERT_TRUE(img && run.pushes[i].frame_captured);
      EXPECT_EQ(img->sequence, i + 1);
      EXPECT_TRUE(img->frame_timestamp);
      const auto &surface = img->surface;
      EXPECT_EQ(surface.width, 64);
      EXPECT_EQ(surface.height, 32);
      EXPECT_EQ(surface.fourcc, std::uint32_t {DRM_FORMAT_XRGB8888});
      EXPECT_EQ(surface.modifier, DRM_FORMAT_MOD_LINEAR);
      EXPECT_EQ(surface.pitches[0], 256u);
      EXPECT_EQ(surface.pitches[1], 128u);
      EXPECT_EQ(surface.offsets[1], 64u);
      EXPECT_EQ(surface.fds[2], -1);
      EXPECT_EQ(surface.fds[3], -1);
      for (int plane : {0, 1}) {
        ASSERT_GE(surface.fds[plane], 0);
        // Launched applications never inherit another client's framebuffer.
        EXPECT_TRUE(::fcntl(surface.fds[plane], F_GETFD) & FD_CLOEXEC);
      }
      EXPECT_EQ(bytes_of(surface.fds[0], 64), std::vector<std::uint8_t>(card.buffers[1].begin(), card.buffers[1].begin() + 64));
    }
    for (auto flags : drm_->export_flags) {
      EXPECT_EQ(flags & DRM_CLOEXEC, std::uint32_t {DRM_CLOEXEC});
    }
    // Only the images hold their descriptors, and they close them.
    EXPECT_EQ(fake_drm::open_exports(), 6);
    run.pushes.clear();
    EXPECT_EQ(fake_drm::open_exports(), 0);
  }

  TEST_F(KmsCapture, EachChangeOfThePlaneGivesItsStatus) {
    struct case_t {
      const char *what;
      std::function<void(fake_card &)> before;
      std::function<void(fake_card &)> change;
      capture_status status;
      bool pushes_without_frame;
      const char *line;
    };
    auto with_hdr = [](fake_card &card) { card.connector(30).properties.push_back({"HDR_OUTPUT_METADATA", 5}); };
    const case_t cases[] {
      {"another framebuffer of the same size", {},
       [](fake_card &card) {
         auto copy = card.framebuffer(100);
         copy.id = 101;
         card.framebuffers.push_back(copy);
         card.plane(10).fb_id = 101;
       },
       capture_status::captured, false, nullptr},
      {"another size", {}, [](fake_card &card) { card.framebuffer(100).height = 48; }, capture_status::reinit_required,
       false, nullptr},
      {"HDR turned on", {}, with_hdr, capture_status::reinit_required, false,
       "Info: Reinitializing capture after HDR metadata change"},
      {"HDR metadata changed", with_hdr,
       [](fake_card &card) { fake_card::set(card.connector(30).properties, "HDR_OUTPUT_METADATA", 6); },
       capture_status::reinit_required, false, "Info: Reinitializing capture after HDR metadata change"},
      {"HDR turned off", with_hdr,
       [](fake_card &card) { fake_card::remove(card.connector(30).properties, "HDR_OUTPUT_METADATA"); },
       capture_status::reinit_required, false, "Info: Reinitializing capture after HDR metadata change"},
      {"no framebuffer", {}, [](fake_card &card) { card.plane(10).fb_id = 999; }, capture_status::captured, true,
       "Warning: Couldn't get drm fb for plane [999]: No such file or directory"},
      {"plane unreadable", {}, [](fake_card &card) { card.plane(10).readable = false; }, capture_status::captured,
       true, nullptr},
      {"not permitted", {}, [](fake_card &card) { card.framebuffer(100).handles = {}; }, capture_status::failed,
       false, "Error: Couldn't get handle for DRM Framebuffer [100]: Probably not permitted"},
      {"second plane not exportable", {}, [](fake_card &card) { card.framebuffer(100).handles[1] = 9; },
       capture_status::failed, false,
       "Error: Couldn't get primary file descriptor for Framebuffer [100]: No such file or directory"},
    };
    for (const auto &c : cases) {
      auto &card = start(c.before);
      ASSERT_TRUE(display_) << c.what;
      c.change(card);
      log_capture log;
      auto run = test_support::record_pushes(*display_, 2);
      EXPECT_EQ(run.status, c.status) << c.what;
      if (c.status == capture_status::captured) {
        ASSERT_EQ(run.pushes.size(), 2u) << c.what;
        for (const auto &pushed : run.pushes) {
          EXPECT_EQ(pushed.frame_captured, !c.pushes_without_frame) << c.what;
          auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(pushed.img);
          ASSERT_TRUE(img) << c.what;
          EXPECT_EQ(img->surface.fds[0] >= 0, !c.pushes_without_frame) << c.what;
        }
      }
      else {
        EXPECT_TRUE(run.pushes.empty()) << c.what;
      }
      if (c.line) {
        EXPECT_TRUE(log.contains(std::string {c.line} + "\n")) << c.what << "\n" << log.text();
      }
      run.pushes.clear();
      EXPECT_EQ(fake_drm::open_exports(), 0) << c.what;
    }
  }

  TEST_F(KmsCapture, ARefusedPullInterruptsTheLoopWithoutAPush) {
    start();
    ASSERT_TRUE(display_);
    std::atomic<bool> cursor {true};
    int pushes = 0;
    auto status = display_->capture_loop([&](std::shared_ptr<platf::img_t> &&, bool) { return ++pushes < 5; },
                                         [](std::shared_ptr<platf::img_t> &) { return false; }, &cursor);
    EXPECT_EQ(status, capture_status::interrupted);
    EXPECT_EQ(pushes, 0);
  }

  TEST_F(KmsCapture, TheCursorImageIsCopiedOnlyWhenItChanged) {
    auto &card = start([](fake_card &card) {
      fake_card::set(card.plane(11).properties, "SRC_X", std::uint64_t {8} << 16);
      fake_card::set(card.plane(11).properties, "SRC_Y", std::uint64_t {4} << 16);
    });
    ASSERT_TRUE(display_);
    auto &snapshot = display_->cursor_snapshot;
    auto exports = [&] { return drm_->export_flags.size(); };

    log_capture log;
    display_->refresh_cursor();
    ASSERT_TRUE(snapshot.visible);
    EXPECT_EQ(snapshot.serial, 1u);
    EXPECT_EQ(snapshot.x, 100);
    EXPECT_EQ(snapshot.dest_width, 64);
    EXPECT_EQ(snapshot.source_width, 48);
    EXPECT_EQ(snapshot.source_height, 48);
    // 48 rows of 192 bytes from (8, 4) of the 64 x 64 buffer.
    ASSERT_EQ(snapshot.pixels.size(), 48u * 192);
    EXPECT_EQ(cursor_word(snapshot.pixels, 48, 0, 0), 0xff000408u);
    EXPECT_EQ(cursor_word(snapshot.pixels, 48, 47, 0), 0xff000437u);
    EXPECT_EQ(cursor_word(snapshot.pixels, 48, 47, 47), 0xff003337u);
    EXPECT_TRUE(log.contains("Debug: Refreshing cursor image after FB changed\n"));

    // A move is read every time, the pixels are not.
    auto before = exports();
    fake_card::set(card.plane(11).properties, "CRTC_X", 300);
    display_->refresh_cursor();
    EXPECT_EQ(snapshot.x, 300);
    EXPECT_EQ(snapshot.serial, 1u);
    EXPECT_EQ(exports(), before);

    // Whole rows at once when the source spans the buffer's width.
    fake_card::set(card.plane(11).properties, "SRC_X", 0);
    fake_card::set(card.plane(11).properties, "SRC_W", std::uint64_t {64} << 16);
    display_->refresh_cursor();
    EXPECT_EQ(snapshot.serial, 2u);
    EXPECT_EQ(cursor_word(snapshot.pixels, 64, 63, 47), 0xff00333fu);
    EXPECT_TRUE(log.contains("Debug: Refreshing cursor image after source dimensions changed\n"));

    // A hidden cursor, then the same framebuffer again: copied anew.
    card.plane(11).fb_id = 0;
    display_->refresh_cursor();
    EXPECT_FALSE(snapshot.visible);
    card.plane(11).fb_id = 200;
    display_->refresh_cursor();
    EXPECT_TRUE(snapshot.visible);
    EXPECT_EQ(snapshot.serial, 3u);
  }

  TEST_F(KmsCapture, FramesCarryTheCursorAndCopyItsPixelsOnlyForANewSerial) {
    auto &card = start();
    ASSERT_TRUE(display_);
    auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(display_->allocate_image());
    std::atomic<bool> cursor {true};
    int frames = 0;
    std::function<void()> after_frame;
    auto pull = [&](std::shared_ptr<platf::img_t> &out) {
      out = img;
      return true;
    };
    auto push = [&](std::shared_ptr<platf::img_t> &&, bool) {
      if (after_frame) {
        after_frame();
      }
      return ++frames < 1;
    };
    auto one_frame = [&] {
      frames = 0;
      EXPECT_EQ(display_->capture_loop(push, pull, &cursor), capture_status::captured);
    };

    one_frame();
    EXPECT_EQ(img->pixels_serial, 1u);
    EXPECT_EQ(img->data, img->pixels.data());
    EXPECT_EQ(img->cursor_x, 100);
    EXPECT_EQ(img->cursor_y, 50);
    EXPECT_EQ(img->width, 64);
    EXPECT_EQ(img->source_width, 48);
    EXPECT_EQ(img->row_pitch, 256);
    EXPECT_EQ(img->pixels, display_->cursor_snapshot.pixels);

    // The same serial: the image keeps what it has (marked here), the place moves.
    img->pixels[0] = 0;
    fake_card::set(card.plane(11).properties, "CRTC_Y", 60);
    one_frame();
    EXPECT_EQ(img->pixels[0], 0);
    EXPECT_EQ(img->cursor_y, 60);

    // A new cursor image comes with a new serial and is copied.
    auto copy = card.framebuffer(200);
    copy.id = 201;
    card.framebuffers.push_back(copy);
    card.plane(11).fb_id = 201;
    one_frame();
    EXPECT_EQ(img->pixels_serial, 2u);
    EXPECT_EQ(img->pixels, display_->cursor_snapshot.pixels);

    cursor = false;
    one_frame();
    EXPECT_EQ(img->data, nullptr);
    img.reset();
  }

  TEST_F(KmsCapture, UnusableCursorPlanesTurnCursorCaptureOff) {
    struct case_t {
      const char *what;
      std::function<void(fake_card &)> change;
      std::vector<std::string> lines;
      bool stays_on;
    };
    const case_t cases[] {
      {"tiled",
       [](fake_card &card) { card.framebuffer(200).modifier = I915_FORMAT_MOD_X_TILED; },
       {"Error: Unsupported non-linear cursor modifier: " + std::to_string(I915_FORMAT_MOD_X_TILED)},
       false},
      {"not ARGB8888", [](fake_card &card) { card.framebuffer(200).format = DRM_FORMAT_XRGB8888; },
       {"Error: Unsupported non-ARGB8888 cursor format: " + std::to_string(DRM_FORMAT_XRGB8888)}, false},
      {"no CRTC_X", [](fake_card &card) { fake_card::remove(card.plane(11).properties, "CRTC_X"); },
       {"Error: Cursor plane is missing required plane CRTC properties!",
        "Error: Atomic mode-setting must be enabled to capture the cursor!"},
       false},
      {"no SRC_H", [](fake_card &card) { fake_card::remove(card.plane(11).properties, "SRC_H"); },
       {"Error: Cursor plane is missing required plane SRC properties!",
        "Error: Atomic mode-setting must be enabled to capture the cursor!"},
       false},
      {"source outside the buffer",
       [](fake_card &card) { fake_card::set(card.plane(11).properties, "SRC_W", std::uint64_t {96} << 16); },
       {"Error: Illegal source size: [96,48] > [64,64]"}, true},
    };
    for (const auto &c : cases) {
      auto &card = start();
      ASSERT_TRUE(display_);
      c.change(card);
      log_capture log;
      display_->refresh_cursor();
      display_->refresh_cursor();
      EXPECT_FALSE(display_->cursor_snapshot.visible) << c.what;
      EXPECT_EQ(display_->cursor_plane_id, c.stays_on ? 11 : -1) << c.what;
      for (const auto &line : c.lines) {
        // Once when capture turns off; every frame while it stays on.
        EXPECT_EQ(log.count(line + "\n"), c.stays_on ? 2 : 1) << c.what << ": " << line << "\n" << log.text();
      }
    }
  }

  std::vector<std::uint8_t> hdr_blob(std::uint32_t type, std::uint8_t eotf, std::uint8_t descriptor,
                                     std::size_t length = 30) {
    std::vector<std::uint8_t> blob(length);
    for (int i = 0; i < 4; ++i) {
      blob[i] = static_cast<std::uint8_t>(type >> (8 * i));
    }
    blob[4] = eotf;
    blob[5] = descriptor;
    for (std::size_t i = 6; i + 1 < length; i += 2) {
      // Value n (from 1) little-endian as n * 257.
      auto value = static_cast<std::uint16_t>(((i - 6) / 2 + 1) * 257);
      blob[i] = static_cast<std::uint8_t>(value);
      blob[i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return blob;
  }

  TEST_F(KmsCapture, OnlyPqMetadataCountsAsHdr) {
    struct case_t {
      const char *what;
      std::optional<std::uint64_t> blob_id;
      std::vector<std::uint8_t> blob;
      bool hdr;
      const char *line;
    };
    const case_t cases[] {
      {"PQ", 1, hdr_blob(0, 2, 0), true, nullptr},
      {"traditional SDR", 1, hdr_blob(0, 0, 0), false, nullptr},
      // Signalled as PQ, these would be shown wrongly: not HDR, with the warning.
      {"traditional HDR", 1, hdr_blob(0, 1, 0), false, "Warning: Unsupported HDR EOTF: Traditional Gamma"},
      {"HLG", 1, hdr_blob(0, 3, 0), false, "Warning: Unsupported HDR EOTF: HLG"},
      {"unknown", 1, hdr_blob(0, 9, 0), false, "Warning: Unsupported HDR EOTF: 9"},
      {"29 bytes", 1, hdr_blob(0, 2, 0, 29), false, "Error: HDR metadata blob is too small: 29"},
      {"another metadata type", 1, hdr_blob(1, 2, 0), false, "Error: Unknown HDMI_STATIC_METADATA_TYPE value: 1"},
      {"another descriptor", 1, hdr_blob(0, 2, 2), false, "Error: Unknown secondary metadata type value: 2"},
      {"blob gone", 7, hdr_blob(0, 2, 0), false, "Error: Unable to get HDR metadata blob: No such file or directory"},
      {"blob id 0", 0, hdr_blob(0, 2, 0), false, nullptr},
      {"no property", std::nullopt, hdr_blob(0, 2, 0), false, nullptr},
    };
    auto &card = start();
    ASSERT_TRUE(display_);
    for (const auto &c : cases) {
      card.blobs[1] = c.blob;
      display_->hdr_blob_id = c.blob_id;
      log_capture log;
      EXPECT_EQ(display_->hdr_active(), c.hdr) << c.what;
      platf::hdr_metadata metadata {};
      metadata.white_point = {11, 22};
      metadata.max_full_frame_luminance = 4242;
      EXPECT_EQ(display_->read_hdr_metadata(metadata), c.hdr) << c.what;
      EXPECT_EQ(metadata.max_full_frame_luminance, 4242) << c.what;
      if (c.hdr) {
        EXPECT_EQ(metadata.display_primaries[0].x, 257) << c.what;
        EXPECT_EQ(metadata.display_primaries[2].y, 6 * 257) << c.what;
        EXPECT_EQ(metadata.white_point.x, 7 * 257) << c.what;
        EXPECT_EQ(metadata.max_display_luminance, 9 * 257) << c.what;
        EXPECT_EQ(metadata.min_display_luminance, 10 * 257) << c.what;
        EXPECT_EQ(metadata.max_frame_average_light_level, 12 * 257) << c.what;
      }
      else {
        // Left as the caller passed it.
        EXPECT_EQ(metadata.white_point.x, 11) << c.what;
        EXPECT_EQ(metadata.display_primaries[0].x, 0) << c.what;
      }
      if (c.line) {
        EXPECT_TRUE(log.contains(std::string {c.line} + "\n")) << c.what << "\n" << log.text();
      }
      else {
        EXPECT_EQ(log.text(), "") << c.what;
      }
    }
  }

  // A frame of 8 x 6 BGRA pixels in rows of 10, every pixel 0x01020304.
  class blend_frame: public platf::img_t {
  public:
    static constexpr std::uint32_t background = 0x01020304;
    blend_frame(): storage_(10 * 6, background) {
      width = 8;
      height = 6;
      pixel_pitch = 4;
      row_pitch = 40;
      data = reinterpret_cast<std::uint8_t *>(storage_.data());
    }
    std::uint32_t at(int x, int y) const { return storage_[static_cast<std::size_t>(y) * 10 + x]; }
    bool padding_untouched() const {
      for (int y = 0; y < 6; ++y) {
        if (at(8, y) != background || at(9, y) != background) {
          return false;
        }
      }
      return true;
    }

  private:
    std::vector<std::uint32_t> storage_;
  };

  platf::kms::cursor_snapshot_t opaque_cursor(int x, int y) {
    platf::kms::cursor_snapshot_t cursor;
    cursor.visible = true;
    cursor.x = x;
    cursor.y = y;
    cursor.source_width = 4;
    cursor.source_height = 3;
    cursor.pixels.resize(4 * 3 * 4);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) {
        std::uint32_t word = 0xff000000u | (r << 8) | c;
        std::memcpy(cursor.pixels.data() + (r * 4 + c) * 4, &word, 4);
      }
    }
    return cursor;
  }

  TEST(KmsBlendCursor, TheCursorIsClippedToTheFrame) {
    struct case_t {
      const char *what;
      int x;
      int y;
      int crop_x;
      int crop_y;
    };
    const case_t cases[] {
      {"inside", 2, 1, 0, 0},          {"inside a cropped frame", 12, 21, 10, 20},
      {"partly above and left", -2, -1, 0, 0}, {"partly right and below", 6, 4, 0, 0},
      {"left of the frame", -4, 1, 0, 0}, {"above the frame", 2, -3, 0, 0},
      {"right of the frame", 8, 1, 0, 0}, {"below the frame", 2, 6, 0, 0},
      {"left of the crop", 5, 20, 10, 20},
    };
    for (const auto &c : cases) {
      blend_frame frame;
      platf::kms::blend_cursor(opaque_cursor(c.x, c.y), c.crop_x, c.crop_y, frame);
      int dx = c.x - c.crop_x;
      int dy = c.y - c.crop_y;
      for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
          bool covered = x - dx >= 0 && x - dx < 4 && y - dy >= 0 && y - dy < 3;
          auto expected = covered ? 0xff000000u | ((y - dy) << 8) | (x - dx) : blend_frame::background;
          EXPECT_EQ(frame.at(x, y), expected) << c.what << " at " << x << "," << y;
        }
      }
      EXPECT_TRUE(frame.padding_untouched()) << c.what;
    }
  }

  TEST(KmsBlendCursor, TranslucentPixelsBlendOverTheFrame) {
    struct case_t {
      std::uint32_t cursor;
      std::uint32_t expected;
    };
    const case_t cases[] {
      // Alpha 0 and no colour: nothing changes.
      {0x00000000, 0x01020304},
      // Opaque: all four bytes taken.
      {0xff405060, 0xff405060},
      // Premultiplied half alpha: c + (d * 127 + 127) / 255, the frame's alpha kept.
      {0x80102030, 0x01112132},
    };
    for (const auto &c : cases) {
      blend_frame frame;
      platf::kms::cursor_snapshot_t cursor;
      cursor.visible = true;
      cursor.source_width = cursor.source_height = 1;
      cursor.pixels.resize(4);
      std::memcpy(cursor.pixels.data(), &c.cursor, 4);
      platf::kms::blend_cursor(cursor, 0, 0, frame);
      EXPECT_EQ(frame.at(0, 0), c.expected) << std::hex << c.cursor;
      EXPECT_EQ(frame.at(1, 0), blend_frame::background);
    }
  }

}  // namespace
