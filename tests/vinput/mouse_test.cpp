#include "recording_fixture.h"
#include "vinput/mouse.h"

#include <cstring>
#include <functional>

namespace {

using vinput_test::RecordedEvent;
using vinput_test::report;

struct MouseTest : vinput_test::RecordingTest {
  void SetUp() override {
    RecordingTest::SetUp();
    mouse = std::make_unique<vinput::Mouse>(made(vinput::Mouse::create(vinput_test::definition("Mouse passthrough"))));
    relative = record("Mouse passthrough");
    absolute = record("Mouse passthrough (absolute)");
  }
  std::unique_ptr<vinput::Mouse> mouse;
  std::shared_ptr<vinput::DeviceRecord> relative, absolute;
};

TEST_F(MouseTest, TwoDevicesWithTheirCapabilities) {
  const auto *rel = relative->description();
  for (const unsigned int button :
       {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK}) {
    EXPECT_TRUE(libevdev_has_event_code(rel, EV_KEY, button)) << button;
  }
  for (const unsigned int axis : {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL, REL_HWHEEL_HI_RES}) {
    EXPECT_TRUE(libevdev_has_event_code(rel, EV_REL, axis)) << axis;
  }
  EXPECT_TRUE(libevdev_has_event_code(rel, EV_MSC, MSC_SCAN));
  EXPECT_FALSE(libevdev_has_event_type(rel, EV_ABS));

  const auto *abs = absolute->description();
  EXPECT_TRUE(libevdev_has_property(abs, INPUT_PROP_DIRECT));
  EXPECT_TRUE(libevdev_has_event_code(abs, EV_KEY, BTN_LEFT));
  EXPECT_EQ(libevdev_get_id_vendor(abs), 0x1234);
  EXPECT_EQ(libevdev_get_id_bustype(abs), BUS_USB);
  const auto *x = libevdev_get_abs_info(abs, ABS_X);
  const auto *y = libevdev_get_abs_info(abs, ABS_Y);
  ASSERT_TRUE(x && y);
  EXPECT_EQ((std::vector {x->minimum, x->maximum, x->fuzz, x->flat, x->resolution}), (std::vector {0, 19200, 1, 0, 28}));
  EXPECT_EQ((std::vector {y->minimum, y->maximum, y->fuzz, y->flat, y->resolution}), (std::vector {0, 12000, 1, 0, 28}));

  EXPECT_EQ(mouse->device_nodes(), (std::vector<std::string> {relative->devnode(), absolute->devnode()}));
}

TEST_F(MouseTest, EachOperationWritesOneGroupToItsDevice) {
  struct Case {
    const char *what;
    std::function<void(vinput::Mouse &)> call;
    bool on_absolute;
    std::vector<RecordedEvent> events;
  };
  const Case cases[] = {
    {"relative move", [](auto &m) { m.move_relative(5, -3); }, false, {{EV_REL, REL_X, 5}, {EV_REL, REL_Y, -3}}},
    {"zero move", [](auto &m) { m.move_relative(0, 7); }, false, {{EV_REL, REL_X, 0}, {EV_REL, REL_Y, 7}}},
    {"centre", [](auto &m) { m.move_absolute(960, 540, 1920, 1080); }, true, {{EV_ABS, ABS_X, 9600}, {EV_ABS, ABS_Y, 6000}}},
    {"corner", [](auto &m) { m.move_absolute(1920, 1080, 1920, 1080); }, true, {{EV_ABS, ABS_X, 19200}, {EV_ABS, ABS_Y, 12000}}},
    // 19200/1366*1 = 14.055..., 12000/768*1 = 15.625: rounded after scaling.
    {"rounded", [](auto &m) { m.move_absolute(1, 1, 1366, 768); }, true, {{EV_ABS, ABS_X, 14}, {EV_ABS, ABS_Y, 16}}},
    {"left", [](auto &m) { m.press_button(0); }, false, {{EV_MSC, MSC_SCAN, 0x90001}, {EV_KEY, BTN_LEFT, 1}}},
    {"middle", [](auto &m) { m.press_button(1); }, false, {{EV_MSC, MSC_SCAN, 0x90003}, {EV_KEY, BTN_MIDDLE, 1}}},
    {"right", [](auto &m) { m.press_button(2); }, false, {{EV_MSC, MSC_SCAN, 0x90002}, {EV_KEY, BTN_RIGHT, 1}}},
    {"side up", [](auto &m) { m.release_button(3); }, false, {{EV_MSC, MSC_SCAN, 0x90004}, {EV_KEY, BTN_SIDE, 0}}},
    {"extra", [](auto &m) { m.press_button(4); }, false, {{EV_MSC, MSC_SCAN, 0x90005}, {EV_KEY, BTN_EXTRA, 1}}},
    {"beyond extra", [](auto &m) { m.press_button(7); }, false, {{EV_MSC, MSC_SCAN, 0x90005}, {EV_KEY, BTN_EXTRA, 1}}},
    {"notch", [](auto &m) { m.scroll_vertical(120); }, false, {{EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 120}}},
    {"half notch", [](auto &m) { m.scroll_vertical(60); }, false, {{EV_REL, REL_WHEEL, 0}, {EV_REL, REL_WHEEL_HI_RES, 60}}},
    {"down", [](auto &m) { m.scroll_vertical(-180); }, false, {{EV_REL, REL_WHEEL, -1}, {EV_REL, REL_WHEEL_HI_RES, -180}}},
    {"sideways", [](auto &m) { m.scroll_horizontal(240); }, false, {{EV_REL, REL_HWHEEL, 2}, {EV_REL, REL_HWHEEL_HI_RES, 240}}},
  };
  for (const auto &c : cases) {
    c.call(*mouse);
    auto expected = c.events;
    expected.push_back(report());
    EXPECT_EQ((c.on_absolute ? absolute : relative)->take_events(), expected) << c.what;
    EXPECT_TRUE((c.on_absolute ? relative : absolute)->take_events().empty()) << c.what;
  }
}

TEST_F(MouseTest, DestroyingTheMouseRemovesBothDevices) {
  mouse.reset();
  EXPECT_TRUE(relative->destroyed());
  EXPECT_TRUE(absolute->destroyed());
}

TEST(MouseCreation, AFailedAbsoluteDeviceLeavesNoRelativeOneBehind) {
  auto backend = std::make_shared<vinput::RecordingBackend>();
  vinput::set_uinput_backend(backend);
  backend->fail_create("Mouse passthrough (absolute)", EACCES);
  auto result = vinput::Mouse::create(vinput_test::definition("Mouse passthrough"));
  vinput::set_uinput_backend(nullptr);
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result), std::strerror(EACCES));
  ASSERT_EQ(backend->devices().size(), 1u);
  EXPECT_TRUE(backend->devices()[0]->destroyed());
}

}  // namespace
