// KMS display set-up over fake cards: which plane an output name binds, the
// geometry it takes, its connector and cursor plane, and the factory.
#include <gtest/gtest.h>

#include "fake_drm.h"

#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/encode_device.h"
#include "platform/linux/graphics_gbm.h"
#include "platform/linux/kms_display.h"
#include "platform/linux/kms_outputs.h"
#include "video/config.h"

#include <filesystem>

namespace {

  using test_support::fake_card;
  using test_support::fake_drm;
  using test_support::one_monitor_card;

  // Only the frame rate shows in the results: displays take their size from the card, so binding a
  // 1280x720 monitor with this request still gives 1280x720.
  const video::config_t sixty_fps {1920, 1080, 60};

  std::string target_of(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }

  // Holds the fake cards and binds outputs on them. The tests need the GBM entry points loaded,
  // and they need WAYLAND_DISPLAY unset so that positions come from the fake cards and not from a
  // compositor running on the host.
  class KmsSetUp: public ::testing::Test {
  protected:
    void SetUp() override {
      // A failure here is fatal in SetUp, so the test body is not run without the library.
      ASSERT_EQ(gbm::load_entry_points(), 0);
      ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
      config::video.encoder.clear();
      EXPECT_EQ(fake_drm::open_exports(), 0);
    }

    // The listing records the layouts that binding reads.
    std::unique_ptr<platf::kms::display_vram_t> bind(const std::string &name, int expected = 0,
                                                     platf::memory_kind kind = platf::memory_kind::other) {
      // Listing again on each call lets a test change a card between two binds and have the new
      // state recorded.
      platf::kms::list_outputs(kind);
      auto display = std::make_unique<platf::kms::display_vram_t>(kind);
      // The display is returned even when attaching failed, and an EXPECT is used because an
      // ASSERT cannot leave a function that returns a value. Callers that expect -1 ignore the
      // result.
      EXPECT_EQ(display->attach_monitor(name, sixty_fps), expected) << name;
      return display;
    }

    fake_drm drm_;
  };

  TEST_F(KmsSetUp, AnOutputNumberCountsEligiblePlanesAcrossCards) {
    drm_.add(one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1920, 1080));
    auto second = one_monitor_card("card1", DRM_MODE_CONNECTOR_DisplayPort, 0, 0, 1280, 720);
    // Plane 9 comes first on card1 but shows no framebuffer, so it gets no number. Plane 10 of
    // card0 is output 0 and plane 10 of card1 is output 1.
    second.planes.insert(second.planes.begin(), {9, 40, 0, 1, {{"type", DRM_PLANE_TYPE_OVERLAY}}, {}});
    drm_.add(second);

    log_capture log;
    auto display = bind("1");
    EXPECT_EQ(target_of(display->device.fd), drm_.path_of("card1"));
    EXPECT_EQ(display->plane_id, 10u);
    EXPECT_EQ(display->crtc_id, 40u);
    // The index is the CRTC's position in the card's list, not its id: CRTC 40 is the first one.
    EXPECT_EQ(display->crtc_index, 0);
    EXPECT_EQ(display->width, 1280);
    EXPECT_EQ(display->height, 720);
    EXPECT_EQ(display->frame_width, 1280);
    // The environment covers the whole desktop, not the bound monitor. Both monitors start at 0,0,
    // so the larger one sets it: 1920x1080 around a 1280x720 display.
    EXPECT_EQ(display->env_width, 1920);
    EXPECT_EQ(display->env_height, 1080);
    EXPECT_EQ(display->connector_id, 30u);
    // One second in nanoseconds divided by 60, with the fraction dropped.
    EXPECT_EQ(display->frame_interval.count(), 16'666'666);
    EXPECT_TRUE(log.contains("Info: Found monitor for DRM screencasting\n"));
    EXPECT_TRUE(log.contains("Info: Found connector ID [30]\n"));
    EXPECT_TRUE(log.contains("Warning: No KMS cursor plane found. Cursor may not be displayed while streaming!\n"));

    // An empty name binds the first output. The temporary display lives until the whole expression
    // ends, so its descriptor is still open while the link is read.
    EXPECT_EQ(target_of(bind("")->device.fd), drm_.path_of("card0"));
    log_capture missing;
    // Two outputs exist, numbered 0 and 1, so 2 is one past the end. A negative number matches no
    // plane either.
    bind("2", -1);
    bind("-1", -1);
    EXPECT_TRUE(missing.contains("Error: Couldn't find monitor [2]\n"));
    EXPECT_TRUE(missing.contains("Error: Couldn't find monitor [-1]\n"));
  }

  TEST_F(KmsSetUp, AnUnreadableCrtcLetsTheNextPlaneTakeItsNumber) {
    auto card = one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1920, 1080);
    // A second CRTC to the right of the first, with a plane of its own but no encoder or
    // connector.
    card.crtcs.push_back({41, 1920, 0, 640, 480});
    card.planes.push_back({12, 41, 100, 2, {{"type", DRM_PLANE_TYPE_PRIMARY}}, {}});
    drm_.add(card);
    // The listing runs while both CRTCs can be read, and CRTC 40 is broken only afterwards. bind()
    // would not do here, since it lists and attaches in one go.
    platf::kms::list_outputs(platf::memory_kind::unknown);
    drm_.card("card0").crtc(40).readable = false;

    log_capture log;
    platf::kms::display_vram_t display {platf::memory_kind::other};
    // Plane 10 would be output 0, but its CRTC cannot be read and it is passed over without using
    // up the number. Plane 12 is then counted as 0 and bound.
    ASSERT_EQ(display.attach_monitor("0", sixty_fps), 0);
    EXPECT_EQ(display.plane_id, 12u);
    EXPECT_TRUE(log.contains("Error: Couldn't get CRTC info: No such file or directory\n"));
    // No connector drives CRTC 41: its own geometry, no HDR.
    EXPECT_TRUE(log.contains("Warning: Couldn't find crtc_id, this shouldn't have happened :\\\n"));
    EXPECT_EQ(display.width, 640);
    EXPECT_EQ(display.offset_x, 1920);
    EXPECT_FALSE(display.connector_id);
    EXPECT_FALSE(display.hdr_blob_id);
    EXPECT_FALSE(display.hdr_active());
  }

  // Each row sets one rotation on the same plane and binds again. Only a rotation of 270 swaps the
  // sides, 1920x1080 to 1080x1920; 90 and 180 keep them and warn.
  TEST_F(KmsSetUp, ThePlanesRotationDecidesTheCapturedShape) {
    struct case_t {
      // No value means the plane has no rotation property, which is not the same as a rotation of
      // 0: the shape is equal, but an error is logged.
      std::optional<std::uint64_t> rotation;
      std::int32_t width;
      std::int32_t height;
      const char *line;
    };
    const case_t cases[] {
      {DRM_MODE_ROTATE_0, 1920, 1080, nullptr},
      {DRM_MODE_ROTATE_90, 1920, 1080, "Warning: Panel orientation is unsupported, screen capture may not work correctly."},
      {DRM_MODE_ROTATE_180, 1920, 1080,
       "Warning: Panel orientation is unsupported, screen capture may not work correctly."},
      {DRM_MODE_ROTATE_270, 1080, 1920, "Debug: Detected panel orientation at 90, swapping width and height."},
      {std::nullopt, 1920, 1080, "Error: Failed to determine panel orientation, defaulting to landscape."},
    };
    auto &card = drm_.add(one_monitor_card("card0", DRM_MODE_CONNECTOR_eDP, 0, 0, 1920, 1080));
    for (const auto &c : cases) {
      auto &properties = card.plane(10).properties;
      // Removed in every round, so that the last row does not inherit the rotation set by the row
      // before it.
      fake_card::remove(properties, "rotation");
      if (c.rotation) {
        fake_card::set(properties, "rotation", *c.rotation);
      }
      log_capture log;
      auto display = bind("0");
      EXPECT_EQ(display->width, c.width);
      EXPECT_EQ(display->height, c.height);
      // The framebuffer keeps its own shape.
      EXPECT_EQ(display->frame_width, 1920);
      // A null line means the row promises no message, and the log is not checked.
      if (c.line) {
        EXPECT_TRUE(log.contains(std::string {c.line} + "\n")) << c.line;
      }
    }
  }

  TEST_F(KmsSetUp, TheConnectorGivesTheHdrBlobAndTheCursorPlaneIsFoundByCrtc) {
    auto card = one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1920, 1080);
    // The value is the id of the metadata blob, and the display is expected to keep that id.
    card.connectors[0].properties.push_back({"HDR_OUTPUT_METADATA", 77});
    test_support::add_cursor_plane(card, 64, 64);
    drm_.add(card);
    {
      log_capture log;
      auto display = bind("0");
      EXPECT_EQ(display->hdr_blob_id, 77u);
      EXPECT_EQ(display->cursor_plane_id, 11);
      EXPECT_TRUE(log.contains("Info: Found cursor plane [11]\n"));
      EXPECT_FALSE(log.contains("spans"));
    }
    auto &fake = drm_.card("card0");
    // possible_crtcs has one bit per CRTC index. 0b11 includes index 0, the bound CRTC, so the
    // cursor plane is still taken, with a warning for the extra bit.
    fake.plane(11).possible_crtcs = 0b11;
    {
      log_capture log;
      EXPECT_EQ(bind("0")->cursor_plane_id, 11);
      EXPECT_TRUE(log.contains("Warning: Cursor plane spans multiple CRTCs!\n"));
    }
    // 0b10 names index 1 only. The bound CRTC is index 0, so no cursor plane fits and the id stays
    // at -1.
    fake.plane(11).possible_crtcs = 0b10;
    fake_card::remove(fake.connector(30).properties, "HDR_OUTPUT_METADATA");
    auto display = bind("0");
    EXPECT_EQ(display->cursor_plane_id, -1);
    EXPECT_FALSE(display->hdr_blob_id);
  }

  TEST_F(KmsSetUp, TheFactoryChoosesTheKindAndItsEncodeDevice) {
    auto card = one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1920, 1080);
    card.driver = "nvidia-drm";  // CUDA takes NVIDIA's cards only
    drm_.add(card);
    platf::kms::list_outputs(platf::memory_kind::unknown);

    // CUDA with frames on the GPU; the kind nothing produces binds the same
    // way but gets no encode device.
    auto cuda = platf::kms::make_display(platf::memory_kind::cuda, "0", sixty_fps);
    ASSERT_TRUE(dynamic_cast<platf::kms::display_vram_t *>(cuda.get()));
    auto other = platf::kms::make_display(platf::memory_kind::other, "0", sixty_fps);
    ASSERT_TRUE(dynamic_cast<platf::kms::display_vram_t *>(other.get()));
    log_capture log;
    // The display binds normally; only the request for an encode device is refused, with a null
    // pointer and a log line.
    EXPECT_EQ(other->create_avcodec_device(platf::pixel_format::nv12), nullptr);
    EXPECT_TRUE(log.contains("Error: Unsupported pixel format for egl::display_vram_t: nv12\n"));

    // The factory returns the general display type, so the image is cast back to reach the surface
    // fields.
    auto img = std::dynamic_pointer_cast<egl::img_descriptor_t>(cuda->allocate_image());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 1920);
    EXPECT_EQ(img->height, 1080);
    EXPECT_EQ(img->pixel_pitch, 4);
    // The frame stays on the GPU, so a new image has no pixels in system memory and, with -1 as
    // its first descriptor, no buffer attached yet.
    EXPECT_EQ(img->data, nullptr);
    EXPECT_EQ(img->pixels_serial, ~std::uint64_t {0});
    EXPECT_EQ(img->surface.fds[0], -1);
    EXPECT_EQ(cuda->dummy_img(img.get()), 0);

    // VAAPI asks whether the card's render node encodes (here it cannot) and
    // falls back to the system-memory kind once.
    // The card file is no DRM device: GBM refuses it, and no display is made.
    log_capture fallback;
    EXPECT_EQ(platf::kms::make_display(platf::memory_kind::vaapi, "0", sixty_fps), nullptr);
    EXPECT_EQ(fallback.count("Warning: Monitor 0 doesn't support hardware encoding. Reverting back to GPU -> RAM -> GPU\n"),
              1)
      << fallback.text();
    // One line from the VAAPI attempt and one from the system-memory attempt: the monitor is bound
    // afresh after the fallback, and there is no third try.
    EXPECT_EQ(fallback.count("Info: Found monitor for DRM screencasting\n"), 2);
    EXPECT_TRUE(fallback.contains("Error: Couldn't create GBM device: ["));
    log_capture system;
    // Asking for system memory directly ends at the same GBM error but without the "Reverting"
    // line, which belongs to the fallback alone.
    EXPECT_EQ(platf::kms::make_display(platf::memory_kind::system, "0", sixty_fps), nullptr);
    EXPECT_FALSE(system.contains("Reverting"));
    EXPECT_TRUE(system.contains("Error: Couldn't create GBM device: ["));
  }

  TEST(KmsImages, SystemMemoryFramesHoldTheDisplaysSize) {
    platf::kms::kms_img_t img {40, 30};
    EXPECT_EQ(img.pixel_pitch, 4);
    // 40 pixels of 4 bytes each, with no padding at the end of a row.
    EXPECT_EQ(img.row_pitch, 160);
    // Writes all 4800 bytes, 30 rows of 160, so the buffer has to hold the full frame.
    std::fill_n(img.data, 40 * 30 * 4, std::uint8_t {1});
    // A frame that has not been captured yet carries no time.
    EXPECT_FALSE(img.frame_timestamp);
  }

}  // namespace
