// KMS output names, card layouts and the match with a Wayland compositor's
// outputs, over fake cards.
#include <gtest/gtest.h>

#include "fake_drm.h"
#include "wayland_test_compositor.h"

#include "support/fresh_process.h"
#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/common.h"
#include "platform/linux/graphics_gbm.h"
#include "platform/linux/kms_outputs.h"

namespace {

  using test_support::fake_card;
  using test_support::fake_drm;
  using test_support::one_monitor_card;

  // What a listing returns when two outputs were found; the names are plain numbers in scan order.
  const std::vector<std::string> two_names {"0", "1"};

  // Sets up the fake cards for listings and restores the three globals that steer them. Without
  // the reset, a capture or encoder setting from one test would change which cards the next one
  // lists.
  class KmsOutputs: public ::testing::Test {
  protected:
    void SetUp() override {
      // The listing needs libgbm, which the capture probe loads.
      ASSERT_EQ(gbm::load_entry_points(), 0);
      ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
      platf::window_system = platf::window_system_t::none;
      config::video.capture.clear();
      config::video.encoder.clear();
      EXPECT_EQ(fake_drm::open_exports(), 0);
    }
    fake_drm drm_;
  };

  // Finds the slot recorded for a CRTC by the last listing. Null means that the card has no layout
  // or that the layout has no slot for this CRTC. The pointer leads into the global layouts, so
  // look it up again after each list_outputs call.
  const platf::kms::monitor_slot *slot_of(const std::string &card, std::uint32_t crtc_id) {
    for (const auto &layout : platf::kms::card_layouts) {
      if (layout.card_name == card) {
        auto slot = layout.slots.find(crtc_id);
        return slot == layout.slots.end() ? nullptr : &slot->second;
      }
    }
    return nullptr;
  }

  TEST_F(KmsOutputs, PlanesAreNumberedAcrossCardsInScanOrder) {
    // Directory entries without a card behind them. "by-path" is not a card name; "card7" is one,
    // but opening it fails, which is logged and does not stop the scan.
    drm_.add_entry("by-path");
    drm_.add_entry("card");  // a card name with nothing to open
    drm_.add(one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1920, 1080));
    drm_.add_entry("card7");
    drm_.add(one_monitor_card("card1", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1280, 720));

    log_capture log;
    EXPECT_EQ(platf::kms::list_outputs(platf::memory_kind::unknown), two_names);
    // Entries that could not be opened leave no layout behind.
    ASSERT_EQ(platf::kms::card_layouts.size(), 2u);
    EXPECT_EQ(platf::kms::card_layouts[0].card_name, "card0");
    auto first = slot_of("card0", 40);
    auto second = slot_of("card1", 40);
    // Both pointers are dereferenced below, so a missing slot has to end the test here.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->connector_ordinal, 1u);
    EXPECT_EQ(first->monitor_number, 0);
    EXPECT_EQ(first->viewport.width, 1920);
    // The second card's HDMI-A connector is the second one seen.
    EXPECT_EQ(second->connector_ordinal, 2u);
    // Numbering goes on from the card before: card0 used number 0, so the plane of card1 gets 1.
    EXPECT_EQ(second->monitor_number, 1);
    EXPECT_EQ(second->viewport.height, 720);
    // Both monitors sit at 0,0 and overlap, so the desktop is as large as the larger one and not
    // the sum of the two.
    EXPECT_EQ(platf::kms::desktop_width, 1920);
    EXPECT_EQ(platf::kms::desktop_height, 1080);
    EXPECT_TRUE(log.contains("Error: Couldn't open: " + drm_.path_of("card7") + ": No such file or directory\n"));
    EXPECT_TRUE(log.contains("Debug: Desktop resolution: 1920x1080\n"));
    // Formats are logged by their four-character codes; XR24 is DRM_FORMAT_XRGB8888.
    EXPECT_TRUE(log.contains("Debug: Format [XR24, AR24]\n")) << log.text();
  }

  TEST_F(KmsOutputs, EveryPlaneShowingAFramebufferIsAnOutput) {
    auto card = one_monitor_card("card0", DRM_MODE_CONNECTOR_DisplayPort, 0, 0, 1920, 1080);
    // An overlay on the same CRTC, a plane on a CRTC no connector drives,
    // a cursor and a plane showing nothing.
    card.planes.push_back({12, 40, 100, 1, {{"type", DRM_PLANE_TYPE_OVERLAY}}, {}});
    card.crtcs.push_back({41, 1920, 0, 800, 600});
    card.planes.push_back({13, 41, 100, 2, {{"type", DRM_PLANE_TYPE_PRIMARY}}, {}});
    card.planes.push_back({14, 40, 100, 1, {{"type", DRM_PLANE_TYPE_CURSOR}}, {}});
    card.planes.push_back({15, 40, 0, 1, {{"type", DRM_PLANE_TYPE_OVERLAY}}, {}});
    drm_.add(card);

    // Planes 10, 12 and 13 become outputs 0, 1 and 2. Plane 14 is a cursor and plane 15 shows
    // framebuffer 0, which means none, so neither is counted.
    EXPECT_EQ(platf::kms::list_outputs(platf::memory_kind::unknown), (std::vector<std::string> {"0", "1", "2"}));
    auto slot = slot_of("card0", 40);
    ASSERT_TRUE(slot);
    // Planes 10 and 12 share CRTC 40 and so share its slot. The later plane overwrites the number,
    // which leaves 1 and not 0.
    EXPECT_EQ(slot->monitor_number, 1);
    // Plane 13 is an output all the same, but slots exist only for CRTCs that a connector drives.
    // Three outputs therefore come with one slot.
    EXPECT_EQ(slot_of("card0", 41), nullptr);
    EXPECT_EQ(platf::kms::card_layouts[0].slots.size(), 1u);
  }

  TEST_F(KmsOutputs, AnInvisibleFramebufferEndsTheCardWithTheCapabilityHint) {
    // Compared as one string directly after the level, so the line break and the wording have to
    // match the log exactly.
    const std::string hint =
      "You must run [sudo setcap cap_sys_admin+p $(readlink -f $(which veltrane))] for KMS display capture to work!\n"
      "See the section \"DRM/KMS capture\" of README.md";
    struct case_t {
      platf::window_system_t window_system;
      const char *capture;
      const char *level;
    };
    // The hint is fatal unless the session is X11 and KMS was not asked for; then it is only an
    // error.
    const case_t cases[] {
      {platf::window_system_t::none, "", "Fatal: "},
      {platf::window_system_t::x11, "kms", "Fatal: "},
      {platf::window_system_t::x11, "", "Error: "},
    };
    auto hidden = one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 640, 480);
    // The kernel reports zero handles to a process that may not see a framebuffer's buffers, and
    // this imitates that.
    hidden.framebuffer(100).handles = {};
    // A second plane with the same hidden framebuffer. If the walk went on after the first one,
    // the error would be logged twice.
    hidden.planes.push_back({12, 40, 100, 1, {{"type", DRM_PLANE_TYPE_OVERLAY}}, {}});
    drm_.add(hidden);
    drm_.add(one_monitor_card("card1", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1280, 720));
    for (const auto &c : cases) {
      platf::window_system = c.window_system;
      config::video.capture = c.capture;
      log_capture log;
      // Only card0 is given up. It used no number, so the monitor on card1 is output 0.
      EXPECT_EQ(platf::kms::list_outputs(platf::memory_kind::unknown), std::vector<std::string> {"0"});
      // One error: the walk of that card stopped at its first plane.
      EXPECT_EQ(log.count("Error: Couldn't get handle for DRM Framebuffer [100]: Probably not permitted\n"), 1);
      EXPECT_TRUE(log.contains(c.level + hint)) << log.text();
      // The layout of card0 was recorded from its connector before the walk stopped. Its slot
      // exists, but the viewport was never filled in and its width is 0.
      ASSERT_EQ(platf::kms::card_layouts.size(), 2u);
      EXPECT_EQ(slot_of("card0", 40)->viewport.width, 0);
    }
  }

  TEST_F(KmsOutputs, CudaListsOnlyNvidiaCardsUnlessNvencIsConfigured) {
    auto other = one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 640, 480);
    other.driver = "amdgpu";
    drm_.add(other);
    auto nvidia = one_monitor_card("card1", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 640, 480);
    nvidia.driver = "nvidia-drm";
    drm_.add(nvidia);

    log_capture log;
    // The skipped card takes no number, so the monitor on card1 is output 0 although its card
    // comes second.
    EXPECT_EQ(platf::kms::list_outputs(platf::memory_kind::cuda), std::vector<std::string> {"0"});
    EXPECT_EQ(platf::kms::card_layouts.size(), 1u);
    EXPECT_TRUE(log.contains("Debug: \"card0\" is not a CUDA device\n"));

    // With this encoder configured, the other card is let through with a warning instead of being
    // skipped, and both monitors are listed.
    config::video.encoder = "nvenc";
    EXPECT_EQ(platf::kms::list_outputs(platf::memory_kind::cuda), two_names);
    EXPECT_TRUE(log.contains("Warning: Using NVENC with your display connected to a different GPU may not work properly!\n"));
    // Cleared before the last listing, to show that the driver filter applies to the CUDA kind and
    // that VAAPI takes both cards without the setting.
    config::video.encoder.clear();
    EXPECT_EQ(platf::kms::list_outputs(platf::memory_kind::vaapi), two_names);
  }

  TEST(KmsConnectorNames, NameTheKernelsConnectorTypes) {
    struct case_t {
      const char *name;
      std::uint32_t type;
    };
    // Several spellings lead to one type, such as "DP" and "DisplayPort" to 10. The form "Unknown"
    // with a number gives that number, so "Unknown21" is 21 and "Unknown0" is 0.
    const case_t cases[] {
      {"VGA", 1},       {"DVI-I", 2},      {"DVID", 3},     {"DVI-A", 4},       {"Composite", 5},
      {"S-Video", 6},   {"LVDS", 7},       {"Component", 8}, {"DIN", 9},        {"9PinDIN", 9},
      {"DP", 10},       {"DisplayPort", 10}, {"HDMI", 11},  {"HDMI-A", 11},     {"HDMIA", 11},
      {"HDMI-B", 12},   {"TV", 13},        {"eDP", 14},     {"Virtual", 15},    {"VIRTUAL", 15},
      {"DSI", 16},      {"DPI", 17},       {"Writeback", 18}, {"SPI", 19},      {"USB", 20},
      {"Unknown21", 21}, {"Unknown0", 0},
    };
    for (const auto &c : cases) {
      log_capture log;
      EXPECT_EQ(platf::kms::connector_type_from_name(c.name), c.type) << c.name;
      // A result of 0 does not tell a known name from an unknown one, since "Unknown0" gives 0 as
      // well. The empty log does.
      EXPECT_EQ(log.text(), "") << c.name;
    }
    // Case matters, and "Unknown" needs its number. Each of these gives 0 together with an error.
    for (const char *unknown : {"hdmi-a", "EDP", "Unknown", "HEADLESS"}) {
      log_capture log;
      EXPECT_EQ(platf::kms::connector_type_from_name(unknown), 0u) << unknown;
      EXPECT_TRUE(log.contains("Error: Unknown Monitor connector type [" + std::string {unknown} +
                               "]: Please report this to the GitHub issue tracker\n"));
    }
  }

  // Outputs HDMI-A-2, eDP-1, HDMI-A-0 and DP-3 of a compositor against card0
  // (an eDP panel and an HDMI-A connector) and card1 (another HDMI-A).
  void match_under_wayland(fake_drm &drm) {
    {
      // The outputs are not in the order of the cards, so a match by position would give wrong
      // places. The type and number in the name have to decide.
      test_support::test_compositor compositor {
        {{{"HDMI-A-2", "Second HDMI", 1920, 0, 1280, 720, {}},
          {"eDP-1", "Panel", 0, 0, 1920, 1080, {}},
          {"HDMI-A-0", "Numbered zero", 3200, 0, 640, 480, {}},
          {"DP-3", "Not connected here", 5000, 0, 100, 100, {}}}}};
      auto card0 = one_monitor_card("card0", DRM_MODE_CONNECTOR_eDP, 0, 0, 1920, 1080);
      // The second monitor of card0: connector 31 leads through encoder 21 to CRTC 41, which plane
      // 12 shows. Its 640x480 equals the size of HDMI-A-0, so this pair gives no mismatch.
      card0.crtcs.push_back({41, 0, 0, 640, 480});
      card0.encoders.push_back({21, 41});
      card0.connectors.push_back({31, DRM_MODE_CONNECTOR_HDMIA, 21, {}});
      card0.planes.push_back({12, 41, 100, 2, {{"type", DRM_PLANE_TYPE_PRIMARY}}, {}});
      drm.add(card0);
      drm.add(one_monitor_card("card1", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 1024, 768));

      log_capture log;
      EXPECT_EQ(platf::kms::list_outputs(platf::memory_kind::unknown), (std::vector<std::string> {"0", "1", "2"}));
      auto panel = slot_of("card0", 40);
      auto first_hdmi = slot_of("card0", 41);
      auto second_hdmi = slot_of("card1", 40);
      EXPECT_EQ(panel->viewport.offset_x, 0);
      // HDMI-A-0 reads as the first HDMI-A connector.
      EXPECT_EQ(first_hdmi->viewport.offset_x, 3200);
      // Connectors of a type are counted across cards, so the one on card1 is the second HDMI-A
      // and pairs with HDMI-A-2.
      EXPECT_EQ(second_hdmi->viewport.offset_x, 1920);
      // The compositor supplies the position only. The size stays the card's own 1024x768, and the
      // difference from 1280x720 is logged.
      EXPECT_EQ(second_hdmi->viewport.width, 1024);
      EXPECT_TRUE(log.contains("Warning: Mismatch on expected Resolution compared to actual resolution: "
                               "1024x768 vs 1280x720\n"));
      EXPECT_TRUE(log.contains("Info: Monitor 2 is HDMI-A-2: Second HDMI\n"));
      EXPECT_TRUE(log.contains("Info: Monitor 1 is HDMI-A-0: Numbered zero\n"));
      // The number 0 in HDMI-A-0 is raised to 1, because connector counting starts at 1.
      EXPECT_TRUE(log.contains("Verbose: Reduced to name: HDMI-A: 1\n"));
      // No card has a DisplayPort connector, so this output is matched with nothing.
      EXPECT_FALSE(log.contains("is DP-3"));
      EXPECT_TRUE(log.contains("Info: -------- Start of KMS monitor list --------\n"));
      // Measured after the match.
      EXPECT_EQ(platf::kms::desktop_width, 3200 + 640);
      EXPECT_EQ(platf::kms::desktop_height, 1080);
    }
  }

  // The connection probe answers once per process: this runs in a fresh one,
  // with the compositor up before the first listing.
  TEST_F(KmsOutputs, UnderWaylandTheSlotsTakeTheCompositorsPlaces) {
    test_support::in_fresh_process([this] { match_under_wayland(drm_); });
  }

}  // namespace
