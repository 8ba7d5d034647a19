#include "recording_fixture.h"
#include "vinput/uinput_joypads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace {

using vinput_test::RecordedEvent;
using vinput_test::report;

struct JoypadTest : vinput_test::RecordingTest {};

TEST_F(JoypadTest, CapabilitiesOfBothLayouts) {
  auto xbox = made(vinput::XboxOneJoypad::create(vinput_test::definition("xbox")));
  auto nintendo = made(vinput::SwitchJoypad::create(vinput_test::definition("switch")));
  const auto *x = record("xbox")->description();
  const auto *n = record("switch")->description();
  for (const auto *d : {x, n}) {
    for (const unsigned int effect : {FF_RUMBLE, FF_CONSTANT, FF_PERIODIC, FF_SINE, FF_RAMP, FF_GAIN}) {
      EXPECT_TRUE(libevdev_has_event_code(d, EV_FF, effect)) << effect;
    }
    EXPECT_EQ(libevdev_get_abs_minimum(d, ABS_HAT0X), -1);
    EXPECT_EQ(libevdev_get_abs_maximum(d, ABS_HAT0Y), 1);
    EXPECT_EQ(libevdev_get_abs_minimum(d, ABS_RY), -32768);
    EXPECT_EQ(libevdev_get_abs_maximum(d, ABS_X), 32767);
  }
  EXPECT_EQ(libevdev_get_abs_fuzz(x, ABS_X), 16);
  EXPECT_EQ(libevdev_get_abs_flat(x, ABS_X), 128);
  EXPECT_EQ(libevdev_get_abs_maximum(x, ABS_Z), 255);
  EXPECT_FALSE(libevdev_has_event_code(x, EV_KEY, BTN_TL2));
  EXPECT_FALSE(libevdev_has_event_code(x, EV_KEY, BTN_Z));
  EXPECT_EQ(libevdev_get_abs_fuzz(n, ABS_RX), 250);
  EXPECT_EQ(libevdev_get_abs_flat(n, ABS_RX), 500);
  EXPECT_FALSE(libevdev_has_event_code(n, EV_ABS, ABS_Z));
  EXPECT_TRUE(libevdev_has_event_code(n, EV_KEY, BTN_TL2));
  EXPECT_TRUE(libevdev_has_event_code(n, EV_KEY, BTN_Z));
}

TEST_F(JoypadTest, ButtonChangesByLayout) {
  struct Case {
    std::uint32_t buttons;
    std::vector<RecordedEvent> xbox;
    std::vector<RecordedEvent> nintendo;
  };
  // Applied in order: each row's events are for the change from the row before.
  const Case cases[] = {
    {0x0001, {{EV_ABS, ABS_HAT0Y, -1}}, {{EV_ABS, ABS_HAT0Y, -1}}},
    // Up wins over down.
    {0x0003, {{EV_ABS, ABS_HAT0Y, -1}}, {{EV_ABS, ABS_HAT0Y, -1}}},
    {0x0003, {}, {}},
    {0x000A, {{EV_ABS, ABS_HAT0Y, 1}, {EV_ABS, ABS_HAT0X, 1}}, {{EV_ABS, ABS_HAT0Y, 1}, {EV_ABS, ABS_HAT0X, 1}}},
    {0x1000, {{EV_ABS, ABS_HAT0Y, 0}, {EV_ABS, ABS_HAT0X, 0}, {EV_KEY, BTN_SOUTH, 1}},
     {{EV_ABS, ABS_HAT0Y, 0}, {EV_ABS, ABS_HAT0X, 0}, {EV_KEY, BTN_EAST, 1}}},
    {0x2000, {{EV_KEY, BTN_SOUTH, 0}, {EV_KEY, BTN_EAST, 1}}, {{EV_KEY, BTN_EAST, 0}, {EV_KEY, BTN_SOUTH, 1}}},
    {0x2000 | 0x0010 | 0x0400 | 0x200000, {{EV_KEY, BTN_START, 1}, {EV_KEY, BTN_MODE, 1}},
     {{EV_KEY, BTN_START, 1}, {EV_KEY, BTN_MODE, 1}, {EV_KEY, BTN_Z, 1}}},
    {0xC000 | 0x0300 | 0x00C0 | 0x0020,
     {{EV_KEY, BTN_START, 0}, {EV_KEY, BTN_SELECT, 1}, {EV_KEY, BTN_THUMBL, 1}, {EV_KEY, BTN_THUMBR, 1},
      {EV_KEY, BTN_TL, 1}, {EV_KEY, BTN_TR, 1}, {EV_KEY, BTN_MODE, 0}, {EV_KEY, BTN_EAST, 0}, {EV_KEY, BTN_NORTH, 1},
      {EV_KEY, BTN_WEST, 1}},
     {{EV_KEY, BTN_START, 0}, {EV_KEY, BTN_SELECT, 1}, {EV_KEY, BTN_THUMBL, 1}, {EV_KEY, BTN_THUMBR, 1},
      {EV_KEY, BTN_TL, 1}, {EV_KEY, BTN_TR, 1}, {EV_KEY, BTN_MODE, 0}, {EV_KEY, BTN_Z, 0}, {EV_KEY, BTN_SOUTH, 0},
      {EV_KEY, BTN_NORTH, 1}, {EV_KEY, BTN_WEST, 1}}},
  };
  auto xbox = made(vinput::XboxOneJoypad::create(vinput_test::definition("xbox")));
  auto nintendo = made(vinput::SwitchJoypad::create(vinput_test::definition("switch")));
  for (const auto &c : cases) {
    xbox.update_buttons(c.buttons);
    nintendo.update_buttons(c.buttons);
    auto xbox_expected = c.xbox;
    xbox_expected.push_back(report());
    auto nintendo_expected = c.nintendo;
    nintendo_expected.push_back(report());
    EXPECT_EQ(record("xbox")->take_events(), xbox_expected) << std::hex << c.buttons;
    EXPECT_EQ(record("switch")->take_events(), nintendo_expected) << std::hex << c.buttons;
  }
}

TEST_F(JoypadTest, TriggersAndSticks) {
  auto xbox = made(vinput::XboxOneJoypad::create(vinput_test::definition("xbox")));
  auto nintendo = made(vinput::SwitchJoypad::create(vinput_test::definition("switch")));
  xbox.update_triggers(0, 255);
  EXPECT_EQ(record("xbox")->take_events(), (std::vector<RecordedEvent> {{EV_ABS, ABS_Z, 0}, {EV_ABS, ABS_RZ, 255}, report()}));
  nintendo.update_triggers(0, 255);
  EXPECT_EQ(record("switch")->take_events(),
            (std::vector<RecordedEvent> {{EV_KEY, BTN_TL2, 0}, report(), {EV_KEY, BTN_TR2, 1}, report()}));

  xbox.update_stick(1, 100, 200);
  EXPECT_EQ(record("xbox")->take_events(), (std::vector<RecordedEvent> {{EV_ABS, ABS_X, 100}, {EV_ABS, ABS_Y, -200}, report()}));
  nintendo.update_stick(0, -5, -32768);
  EXPECT_EQ(record("switch")->take_events(),
            (std::vector<RecordedEvent> {{EV_ABS, ABS_RX, -5}, {EV_ABS, ABS_RY, 32768}, report()}));
}

TEST_F(JoypadTest, NodesAreTheEventNodeAndTheJoystickDirectories) {
  auto nintendo = made(vinput::SwitchJoypad::create(vinput_test::definition("switch")));
  const std::filesystem::path syspath = record("switch")->syspath();
  std::filesystem::create_directory(syspath / "js0");
  std::filesystem::create_directory(syspath / "event7");
  std::filesystem::create_directory(syspath / "elsewhere");
  std::filesystem::create_directory_symlink(syspath / "elsewhere", syspath / "js3");
  std::ofstream {syspath / "js_not_a_directory"} << "x";

  auto nodes = nintendo.device_nodes();
  ASSERT_FALSE(nodes.empty());
  EXPECT_EQ(nodes.front(), record("switch")->devnode());
  std::sort(nodes.begin() + 1, nodes.end());
  EXPECT_EQ(nodes, (std::vector<std::string> {record("switch")->devnode(), "/dev/input/js0", "/dev/input/js3"}));
}

// Plays the kernel's side of force feedback on the pad's descriptor.
class ForceFeedbackTest : public vinput_test::RecordingTest {
protected:
  void SetUp() override {
    RecordingTest::SetUp();
    pad = std::make_unique<vinput::XboxOneJoypad>(made(vinput::XboxOneJoypad::create(vinput_test::definition("xbox"))));
    device = record("xbox");
    pad->set_rumble_callback([this](std::int32_t low, std::int32_t high) {
      std::lock_guard guard {lock};
      levels.emplace_back(low, high);
      changed.notify_all();
    });
  }

  void send(unsigned int type, unsigned int code, int value) {
    input_event event {};
    event.type = type;
    event.code = code;
    event.value = value;
    ASSERT_EQ(write(device->peer_fd(), &event, sizeof event), static_cast<ssize_t>(sizeof event));
  }

  void upload(std::uint32_t request, const ff_effect &effect) {
    device->answer_upload(request, effect);
    send(EV_UINPUT, UI_FF_UPLOAD, static_cast<int>(request));
  }

  static ff_effect rumble(std::int16_t id, std::uint16_t strong, std::uint16_t weak, std::uint16_t length_ms) {
    ff_effect effect {};
    effect.type = FF_RUMBLE;
    effect.id = id;
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    effect.replay.length = length_ms;
    return effect;
  }

  // Waits for the callback to report this pair.
  bool reported(std::int32_t low, std::int32_t high) {
    std::unique_lock guard {lock};
    return changed.wait_for(guard, std::chrono::seconds {10}, [&] {
      return std::find(levels.begin(), levels.end(), std::pair {low, high}) != levels.end();
    });
  }

  std::vector<std::pair<std::int32_t, std::int32_t>> reports() {
    std::lock_guard guard {lock};
    return levels;
  }

  std::unique_ptr<vinput::XboxOneJoypad> pad;
  std::shared_ptr<vinput::DeviceRecord> device;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::int32_t, std::int32_t>> levels;
};

TEST_F(ForceFeedbackTest, APlayedRumbleReachesTheCallbackAndEnds) {
  upload(1, rumble(0, 0x8000, 0x4000, 300));
  send(EV_FF, 0, 1);
  EXPECT_TRUE(reported(32768, 16384));
  EXPECT_TRUE(reported(0, 0));
  EXPECT_EQ(reports(), (std::vector<std::pair<std::int32_t, std::int32_t>> {{32768, 16384}, {0, 0}}));
  EXPECT_EQ(device->ff_replies(), (std::vector<vinput::RecordedFfReply> {{vinput::RecordedFfReply::Kind::upload, 1, 0}}));
}

TEST_F(ForceFeedbackTest, GainScalesTheLevelsFromTheNextChange) {
  send(EV_FF, FF_GAIN, 0x7FFF);
  upload(1, rumble(0, 0x8000, 0x4000, 5000));
  send(EV_FF, 0, 1);
  EXPECT_TRUE(reported(16383, 8191));
  // Unchanged sums: a new gain alone reports nothing.
  send(EV_FF, FF_GAIN, 0xFFFF);
  upload(2, rumble(1, 0x1000, 0, 5000));
  send(EV_FF, 1, 1);
  EXPECT_TRUE(reported(0x9000, 0x4000));
  EXPECT_EQ(reports().size(), 2u);
}

TEST_F(ForceFeedbackTest, PlayingEffectsAddUpWithoutACap) {
  upload(1, rumble(0, 0x8000, 0, 5000));
  upload(2, rumble(1, 0x9000, 0, 5000));
  send(EV_FF, 0, 1);
  send(EV_FF, 1, 1);
  EXPECT_TRUE(reported(0x11000, 0));
}

TEST_F(ForceFeedbackTest, UploadingAgainStopsAndErasingOrPlayingUnknownIdsChangesNothing) {
  upload(1, rumble(0, 0x8000, 0x4000, 5000));
  send(EV_FF, 0, 1);
  ASSERT_TRUE(reported(32768, 16384));
  upload(2, rumble(0, 0x8000, 0x4000, 5000));
  EXPECT_TRUE(reported(0, 0));

  send(EV_FF, 9, 1);
  device->answer_erase(3, 9);
  send(EV_UINPUT, UI_FF_ERASE, 3);
  ASSERT_TRUE(device->wait_for([](const auto &d) { return d.ff_replies().size() == 3; }));
  EXPECT_EQ(device->ff_replies().back(), (vinput::RecordedFfReply {vinput::RecordedFfReply::Kind::erase, 3, 0}));
  // Erasing the uploaded effect and playing it changes nothing either.
  device->answer_erase(4, 0);
  send(EV_UINPUT, UI_FF_ERASE, 4);
  send(EV_FF, 0, 1);
  // An upload after them shows when both were handled.
  upload(5, rumble(3, 1, 1, 10));
  ASSERT_TRUE(device->wait_for([](const auto &d) { return d.ff_replies().size() == 5; }));
  EXPECT_EQ(reports().size(), 2u);
}

TEST_F(ForceFeedbackTest, DestroyingThePadEndsItsThreadAndRemovesTheDevice) {
  pad.reset();
  EXPECT_TRUE(device->wait_for([](const auto &d) { return d.destroyed(); }));
}

}  // namespace
