// The libdrm layer of KMS capture: this machine's own failures (it has no
// DRM device), then fake cards for the rest.
#include <gtest/gtest.h>

#include "fake_drm.h"

#include "support/log_capture.h"

#include "foundation/config.h"
#include "platform/common.h"
#include "platform/linux/kms_device.h"
#include "platform/linux/kms_outputs.h"
#include "platform/linux/owned_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace {

  using platf::kms::kms_device;
  using test_support::fake_card;
  using test_support::fake_drm;

  // The kernel keeps one symlink per open descriptor under /proc/self/fd, so reading the link
  // names the file behind the number. The error_code overload does not throw: a descriptor that is
  // closed or -1 gives an empty string, and the caller's comparison fails instead.
  std::string target_of(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }

  // The descriptor must be open. For a closed one fcntl returns -1, which has all bits set, and
  // the mask would report true.
  bool closes_on_exec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }

  // Changes the effective set and leaves the permitted set alone, so a process that holds the
  // capability can raise it again after CAP_CLEAR. cap_get_proc hands out an allocated copy, which
  // is why it is freed here after cap_set_proc has applied it.
  void set_sys_admin(cap_flag_value_t value) {
    cap_t state = cap_get_proc();
    cap_value_t sys_admin[] = {CAP_SYS_ADMIN};
    cap_set_flag(state, CAP_EFFECTIVE, 1, sys_admin, value);
    cap_set_proc(state);
    cap_free(state);
  }


  TEST(KmsOnThisMachine, CardsThatAreNotThereOrAreNoDrmDevicesAreRefused) {
    log_capture log;
    {
      kms_device device;
      // Nothing exists at this path, so open stops at its first step and the descriptor stays at
      // -1.
      EXPECT_EQ(device.open("/nonexistent-veltrane/card0"), -1);
      EXPECT_EQ(device.fd, -1);
      EXPECT_TRUE(log.contains("Error: Couldn't open: /nonexistent-veltrane/card0: No such file or directory\n"));
    }
    kms_device device;
    // /dev/null can be opened but answers no DRM request. That takes open past the file itself,
    // the driver name and the render node, and makes it fail at the universal planes check.
    EXPECT_EQ(device.open("/dev/null"), -1);
    EXPECT_TRUE(log.contains("Info: /dev/null -> UNKNOWN\n")) << log.text();
    EXPECT_TRUE(log.contains("Warning: No render device name for: /dev/null\n")) << log.text();
    EXPECT_TRUE(log.contains("Error: GPU driver doesn't support universal planes: /dev/null\n"));
    // A failed open keeps what it opened until the device goes.
    EXPECT_EQ(target_of(device.fd), "/dev/null");
    EXPECT_EQ(target_of(device.render_fd), "/dev/null");
    EXPECT_NE(device.fd, device.render_fd);
    EXPECT_TRUE(closes_on_exec(device.fd));
    EXPECT_TRUE(closes_on_exec(device.render_fd));
  }

  TEST(KmsOnThisMachine, WithoutADriDirectoryNothingIsListed) {
    // No fake card exists in this test, so the listing looks at the real directory. A machine that
    // has one would give other results, hence a skip and not a failure.
    if (std::filesystem::exists("/dev/dri")) {
      GTEST_SKIP() << "this machine has /dev/dri";
    }
    log_capture log;
    EXPECT_TRUE(platf::kms::list_outputs(platf::memory_kind::unknown).empty());
    EXPECT_TRUE(log.contains("Warning: Couldn't find /dev/dri, kmsgrab won't be enabled\n"));
  }

  // Each test gets its own set of fake cards, while the window system and the capture setting are
  // globals that outlive it. TearDown resets them so that a value set by one test cannot change
  // what open decides in the next.
  class KmsDevice: public ::testing::Test {
  protected:
    void TearDown() override {
      platf::window_system = platf::window_system_t::none;
      config::video.capture.clear();
      // Locals of the test body are destroyed before TearDown runs, so each exported buffer they
      // owned must be closed by now. A leak therefore fails in the test that caused it.
      EXPECT_EQ(fake_drm::open_exports(), 0);
    }
    fake_drm drm_;
  };

  TEST_F(KmsDevice, OpeningACardChecksItsCapabilities) {
    // One card set-up with the result and log lines it must give. An '@' in a line stands for the
    // card's path, which is known only once the card has been added.
    struct case_t {
      const char *what;
      bool universal_planes;
      bool atomic;
      bool plane_resources;
      platf::window_system_t window_system;
      const char *capture;
      int result;
      std::vector<std::string> lines;
    };
    using ws = platf::window_system_t;
    // The two X11 rows without atomic support differ only in the capture setting: with "" open
    // returns -1, with "kms" it returns 0 and only warns about the cursor. Under Wayland the same
    // card is accepted without being asked for.
    const case_t cases[] {
      {"usable", true, true, true, ws::wayland, "", 0, {"Info: @ -> fakedrm"}},
      {"no universal planes", false, true, true, ws::none, "", -1,
       {"Error: GPU driver doesn't support universal planes: @"}},
      {"no atomic under X11", true, false, true, ws::x11, "", -1,
       {"Warning: GPU driver doesn't support atomic mode-setting: @",
        "Info: Avoiding KMS capture under X11 due to lack of atomic mode-setting"}},
      {"no atomic under X11, KMS asked for", true, false, true, ws::x11, "kms", 0,
       {"Warning: GPU driver doesn't support atomic mode-setting: @",
        "Warning: Cursor capture may fail without atomic mode-setting support!"}},
      {"no atomic under Wayland", true, false, true, ws::wayland, "", 0,
       {"Warning: Cursor capture may fail without atomic mode-setting support!"}},
      {"no plane resources", true, true, false, ws::none, "", -1, {"Error: Couldn't get drm plane resources"}},
    };
    int n = 0;
    for (const auto &c : cases) {
      // The counter gives each row a card of its own, card0 to card5, so no row opens a path that
      // an earlier one has set up.
      auto card = test_support::one_monitor_card("card" + std::to_string(n++), DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32);
      card.universal_planes = c.universal_planes;
      card.atomic = c.atomic;
      card.plane_resources = c.plane_resources;
      auto path = drm_.path_of(drm_.add(card).name);
      // The outcome depends on both globals as well as on the card, so they are set before open is
      // called.
      platf::window_system = c.window_system;
      config::video.capture = c.capture;
      log_capture log;
      kms_device device;
      EXPECT_EQ(device.open(path), c.result) << c.what;
      // The plane resources are held exactly when open succeeded; a refused device must not look
      // usable.
      EXPECT_EQ(device.plane_resources != nullptr, c.result == 0) << c.what;
      for (auto line : c.lines) {
        // Only the first '@' is replaced, and a line without one is compared as it stands.
        if (auto at = line.find('@'); at != std::string::npos) {
          line.replace(at, 1, path);
        }
        EXPECT_TRUE(log.contains(line + "\n")) << c.what << ": " << line << "\n" << log.text();
      }
      // Warnings are allowed on a card that was accepted, errors are not.
      if (c.result == 0) {
        EXPECT_FALSE(log.contains("Error")) << c.what;
      }
    }
  }

  // Three ways to a render descriptor: the card has a node, it names none, or it names one that
  // cannot be opened. The last two both fall back to the card's own file but log different
  // warnings.
  TEST_F(KmsDevice, TheRenderNodeIsOpenedOrTheCardStandsInForIt) {
    // This reference is used again after two more cards have been added, so what add returns has
    // to stay valid across later adds.
    auto &with_node = drm_.add(test_support::one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32));
    auto without = test_support::one_monitor_card("card1", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32);
    without.render_node = false;
    drm_.add(without);
    auto &gone = drm_.add(test_support::one_monitor_card("card2", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32));
    auto gone_node = drm_.path_of(drm_.render_name(gone));
    // The card still reports the node's name after this; only the file is gone. That separates
    // this case from card1, which has no name to report.
    std::filesystem::remove(gone_node);

    log_capture log;
    kms_device first;
    ASSERT_EQ(first.open(drm_.path_of("card0")), 0);
    EXPECT_EQ(target_of(first.render_fd), drm_.path_of(drm_.render_name(with_node)));
    EXPECT_TRUE(log.contains("Debug: Opening render node: " + drm_.path_of("renderD128") + "\n"));

    kms_device second;
    ASSERT_EQ(second.open(drm_.path_of("card1")), 0);
    EXPECT_EQ(target_of(second.render_fd), drm_.path_of("card1"));
    EXPECT_TRUE(log.contains("Warning: No render device name for: " + drm_.path_of("card1") + "\n"));

    kms_device third;
    ASSERT_EQ(third.open(drm_.path_of("card2")), 0);
    EXPECT_EQ(target_of(third.render_fd), drm_.path_of("card2"));
    EXPECT_TRUE(log.contains("Warning: Couldn't open render node: " + gone_node + ": No such file or directory\n"));
    // The fallback descriptors are checked too, since they are opened by another path than the
    // render node.
    for (const auto *device : {&first, &second, &third}) {
      EXPECT_TRUE(closes_on_exec(device->fd));
      EXPECT_TRUE(closes_on_exec(device->render_fd));
    }

    // Moving hands both descriptors over; releasing closes them.
    int fd = first.fd;
    kms_device moved = std::move(first);
    EXPECT_EQ(first.fd, -1);
    EXPECT_EQ(moved.fd, fd);
    // Assigning an empty device has to close what moved held. F_GETFD then fails on the old
    // number. Nothing may open a file between these two lines, or the kernel could hand out the
    // same number again.
    moved = kms_device {};
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }

  // Three framebuffers with the same contents but different ways of being reported, plus an id
  // that does not exist. Each query starts with the capability lowered, must run with it raised,
  // and must leave it lowered, also when it fails.
  TEST_F(KmsDevice, FramebufferQueriesRaiseSysAdminOnlyForTheirDuration) {
    auto card = test_support::one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32);
    // The reference points into card.framebuffers, so both copies are made before the insert
    // below, which may move the elements.
    auto &extended = card.framebuffer(100);
    extended.modifier = I915_FORMAT_MOD_X_TILED;
    extended.handles = {1, 3, 0, 0};
    extended.pitches = {256, 128, 0, 0};
    extended.offsets = {0, 8192, 0, 0};
    auto unflagged = extended;
    unflagged.id = 101;
    // The modifier field still holds the tiled value. Without the flag it does not count, and the
    // result must carry invalid_modifier.
    unflagged.flags = 0;
    auto legacy = extended;
    legacy.id = 102;
    // Such a framebuffer is described by its first plane alone: handle 1 with pitch 256 comes
    // back, the second handle 3 does not.
    legacy.legacy_only = true;
    card.framebuffers.insert(card.framebuffers.end(), {unflagged, legacy});
    drm_.add(card);

    kms_device device;
    ASSERT_EQ(device.open(drm_.path_of("card0")), 0);
    struct case_t {
      std::uint32_t fb_id;
      bool found;
      std::uint32_t format;
      std::uint64_t modifier;
      std::uint32_t second_handle;
    };
    const case_t cases[] {
      {100, true, DRM_FORMAT_XRGB8888, I915_FORMAT_MOD_X_TILED, 3},
      {101, true, DRM_FORMAT_XRGB8888, platf::kms::invalid_modifier, 3},
      {102, true, DRM_FORMAT_XRGB8888, platf::kms::invalid_modifier, 0},
      {999, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
      // Lowered anew for each row, so that a raised capability seen during the query can only have
      // come from framebuffer() itself.
      set_sys_admin(CAP_CLEAR);
      // Emptied so that the check below sees the queries of this row only.
      drm_.sys_admin_in_framebuffer_queries.clear();
      drmModePlane plane {};
      plane.fb_id = c.fb_id;
      auto info = device.framebuffer(plane);
      ASSERT_EQ(info.has_value(), c.found) << c.fb_id;
      EXPECT_FALSE(test_support::sys_admin_effective()) << c.fb_id;
      // Without this the loop would pass on an empty record, and a query that was never observed
      // would count as correct.
      ASSERT_FALSE(drm_.sys_admin_in_framebuffer_queries.empty());
      for (bool effective : drm_.sys_admin_in_framebuffer_queries) {
        EXPECT_TRUE(effective) << c.fb_id;
      }
      if (!info) {
        // The query's own error is left for the caller to report.
        EXPECT_EQ(errno, ENOENT);
        continue;
      }
      EXPECT_EQ(info->width, 64u);
      EXPECT_EQ(info->format, c.format) << c.fb_id;
      EXPECT_EQ(info->modifier, c.modifier) << c.fb_id;
      EXPECT_EQ(info->handles[0], 1u);
      EXPECT_EQ(info->pitches[0], 256u);
      EXPECT_EQ(info->handles[1], c.second_handle) << c.fb_id;
    }
  }

  TEST_F(KmsDevice, ExportedBuffersAreClosedOnExec) {
    drm_.add(test_support::one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32));
    kms_device device;
    ASSERT_EQ(device.open(drm_.path_of("card0")), 0);
    // The wrapper owns the descriptor and closes it at the end of the body, before TearDown counts
    // the open exports.
    platf::owned_fd exported {device.export_handle(1)};
    ASSERT_TRUE(exported);
    EXPECT_TRUE(closes_on_exec(exported.get()));
    // The line above checks the descriptor that came back, this one the flags that were asked for.
    EXPECT_EQ(drm_.export_flags.back() & DRM_CLOEXEC, std::uint32_t {DRM_CLOEXEC});
    EXPECT_EQ(device.export_handle(9), -1);
  }

  TEST_F(KmsDevice, ConnectorsAreNumberedPerTypeByTheCounterTheCallerPasses) {
    auto first = test_support::one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32);
    // A connector of another type on the same card, with encoder 0. It starts the numbering of its
    // own type and leaves the HDMI-A count alone.
    first.connectors.push_back({31, DRM_MODE_CONNECTOR_eDP, 0, {}});
    drm_.add(first);
    drm_.add(test_support::one_monitor_card("card1", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32));
    kms_device card0;
    kms_device card1;
    ASSERT_EQ(card0.open(drm_.path_of("card0")), 0);
    ASSERT_EQ(card1.open(drm_.path_of("card1")), 0);

    // With one counter for both cards the HDMI-A connectors get 1 on card0 and 2 on card1, while
    // the eDP connector in between gets 1. The order of the two scans decides the numbers.
    platf::kms::connector_type_counter shared;
    auto on_card0 = card0.scan_connectors(shared);
    auto on_card1 = card1.scan_connectors(shared);
    ASSERT_EQ(on_card0.size(), 2u);
    ASSERT_EQ(on_card1.size(), 1u);
    EXPECT_EQ(on_card0[0].type, std::uint32_t {DRM_MODE_CONNECTOR_HDMIA});
    EXPECT_EQ(on_card0[0].crtc_id, 40u);
    EXPECT_EQ(on_card0[0].connector_ordinal, 1u);
    EXPECT_EQ(on_card0[0].connector_id, 30u);
    // No encoder: no CRTC. The first of its type.
    EXPECT_EQ(on_card0[1].crtc_id, 0u);
    EXPECT_EQ(on_card0[1].connector_ordinal, 1u);
    EXPECT_EQ(on_card1[0].connector_ordinal, 2u);

    // The same card scanned with a new counter starts again at 1, so the device itself keeps no
    // count.
    platf::kms::connector_type_counter fresh;
    EXPECT_EQ(card1.scan_connectors(fresh)[0].connector_ordinal, 1u);
  }

  TEST_F(KmsDevice, PlanePropertiesAndThePlaneWalk) {
    auto card = test_support::one_monitor_card("card0", DRM_MODE_CONNECTOR_HDMIA, 0, 0, 64, 32);
    // Two properties of the same name that contradict each other: cursor first, primary second.
    card.planes.push_back({12, 40, 0, 1, {{"type", DRM_PLANE_TYPE_CURSOR}, {"type", DRM_PLANE_TYPE_PRIMARY}}, {}});
    card.planes.push_back({13, 40, 0, 1, {{"rotation", DRM_MODE_ROTATE_270}}, {}});
    // The trailing false marks a property that cannot be read. In plane 9 below it marks the plane
    // itself as unreadable.
    card.planes.push_back({14, 40, 0, 1, {{"type", DRM_PLANE_TYPE_CURSOR, false}, {"rotation", 4, false}}, {}});
    // Put in front, so that the walk meets the unreadable plane before any other. The list is then
    // 9, 10, 12, 13, 14.
    card.planes.insert(card.planes.begin(), {9, 40, 0, 1, {}, {}, false});
    drm_.add(card);
    kms_device device;
    ASSERT_EQ(device.open(drm_.path_of("card0")), 0);

    EXPECT_FALSE(device.is_cursor_plane(10));
    EXPECT_TRUE(device.is_cursor_plane(12));  // the first "type" decides
    // This plane has no "type" at all, which counts as not a cursor.
    EXPECT_FALSE(device.is_cursor_plane(13));
    EXPECT_FALSE(device.is_cursor_plane(14));  // a record that cannot be read is passed over
    EXPECT_EQ(device.plane_rotation(13), std::uint32_t {DRM_MODE_ROTATE_270});

    log_capture log;
    // Plane 14 has a rotation that cannot be read and plane 99 does not exist. Both give the
    // unrotated default with one error each, hence the count of 2.
    EXPECT_EQ(device.plane_rotation(14), std::uint32_t {DRM_MODE_ROTATE_0});
    EXPECT_EQ(device.plane_rotation(99), std::uint32_t {DRM_MODE_ROTATE_0});
    EXPECT_EQ(log.count("Error: Failed to determine panel orientation, defaulting to landscape.\n"), 2);

    std::vector<std::uint32_t> walked;
    platf::kms::plane_walker walker {device};
    // start has to get past plane 9 on its own, because plane() is read right after the first
    // done() check. The unreadable plane is logged and skipped, and it does not end the walk.
    for (walker.start(); !walker.done(); walker.advance()) {
      walked.push_back(walker.plane().plane_id);
    }
    EXPECT_EQ(walked, (std::vector<std::uint32_t> {10, 12, 13, 14}));
    // Counted from the unreadable one to the end of the list.
    EXPECT_TRUE(log.contains("Error: Couldn't get drm plane [5]: No such file or directory\n")) << log.text();
  }

}  // namespace
