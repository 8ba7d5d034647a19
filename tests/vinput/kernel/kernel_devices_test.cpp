// The devices against a real kernel's uinput, uhid, evdev and DualSense
// driver: run inside the small virtual machine of run_in_vm.sh, whose guest
// must have loaded the modules: a /dev/uinput or /dev/uhid that does not
// open fails every case (whether a VM can run at all is the script's call).
#include "vinput/vinput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Empty when the node opens, else why not.
std::string open_failure(const char *node) {
  const int fd = open(node, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::string {node} + ": " + std::strerror(errno);
  }
  close(fd);
  return {};
}

template <class Device>
Device made(vinput::Result<Device> result) {
  if (result.index() == 1) {
    throw std::runtime_error {"create failed: " + std::get<1>(result)};
  }
  return std::get<0>(std::move(result));
}

// Nodes appear a moment after the device; poll for them.
template <class Find>
std::vector<std::string> wait_for_nodes(Find find, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> nodes;
  while (std::chrono::steady_clock::now() < until) {
    nodes = find();
    bool all_there = nodes.size() >= count;
    for (const auto &node : nodes) {
      all_there = all_there && access(node.c_str(), F_OK) == 0;
    }
    if (all_there) {
      return nodes;
    }
    std::this_thread::sleep_for(50ms);
  }
  return nodes;
}

std::optional<input_event> next_event(int fd, std::chrono::milliseconds deadline = 10s) {
  pollfd entry {fd, POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(deadline.count())) <= 0) {
    return std::nullopt;
  }
  input_event event {};
  if (read(fd, &event, sizeof event) != sizeof event) {
    return std::nullopt;
  }
  return event;
}

// Held by shared pointer in the callbacks that note into it: the devices'
// reader threads are detached, and one may still be in a callback after its
// device is gone.
template <class... Values>
struct Latch {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::tuple<Values...>> calls;

  void note(Values... values) {
    std::lock_guard guard {lock};
    calls.emplace_back(values...);
    changed.notify_all();
  }
  bool wait_for(const std::function<bool(const std::tuple<Values...> &)> &match, std::chrono::seconds deadline = 30s) {
    std::unique_lock guard {lock};
    return changed.wait_for(guard, deadline, [&] { return std::any_of(calls.begin(), calls.end(), match); });
  }
};

class KernelDevices : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *node : {"/dev/uinput", "/dev/uhid"}) {
      ASSERT_EQ(open_failure(node), "") << "the guest's modules did not give this node";
    }
  }
};

TEST_F(KernelDevices, KeyboardEventsReadBackFromItsNode) {
  // No repeat of the held key may come between the press and the release,
  // however slowly the emulated machine runs.
  auto keyboard = made(vinput::Keyboard::create({"Keyboard passthrough", 0xBEEF, 0xDEAD, 0x0111, "", ""}, 600000));
  const auto nodes = wait_for_nodes([&] { return keyboard.device_nodes(); }, 1);
  ASSERT_EQ(nodes.size(), 1u);
  ASSERT_EQ(nodes[0].rfind("/dev/input/event", 0), 0u) << nodes[0];
  const int fd = open(nodes[0].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char name[64] {};
  ioctl(fd, EVIOCGNAME(sizeof name), name);
  EXPECT_STREQ(name, "Keyboard passthrough");

  keyboard.press_key(0x41);
  keyboard.release_key(0x41);
  std::vector<std::tuple<int, int, int>> events;
  while (events.size() < 6) {
    const auto event = next_event(fd);
    ASSERT_TRUE(event) << events.size();
    events.emplace_back(event->type, event->code, event->value);
  }
  close(fd);
  EXPECT_EQ(events, (std::vector<std::tuple<int, int, int>> {{EV_MSC, MSC_SCAN, 0x70004},
                                                             {EV_KEY, KEY_A, 1},
                                                             {EV_SYN, SYN_REPORT, 0},
                                                             {EV_MSC, MSC_SCAN, 0x70004},
                                                             {EV_KEY, KEY_A, 0},
                                                             {EV_SYN, SYN_REPORT, 0}}));
}

TEST_F(KernelDevices, MouseNodesAndAbsolutePositions) {
  auto mouse = made(vinput::Mouse::create({"Mouse passthrough", 0xBEEF, 0xDEAE, 0x0111, "", ""}));
  const auto nodes = wait_for_nodes([&] { return mouse.device_nodes(); }, 2);
  ASSERT_EQ(nodes.size(), 2u);
  const int fd = open(nodes[1].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char name[64] {};
  ioctl(fd, EVIOCGNAME(sizeof name), name);
  EXPECT_STREQ(name, "Mouse passthrough (absolute)");
  mouse.move_absolute(960, 540, 1920, 1080);
  const auto x = next_event(fd);
  const auto y = next_event(fd);
  close(fd);
  ASSERT_TRUE(x && y);
  EXPECT_EQ(std::tuple(x->code, x->value, y->code, y->value), std::tuple(ABS_X, 9600, ABS_Y, 6000));
}

TEST_F(KernelDevices, ARumblePlayedOnAnXboxPadReachesItsCallback) {
  auto pad = made(vinput::XboxOneJoypad::create({"Quillmere Host X-Box One (virtual) pad", 0x045E, 0x02EA, 0x0408, "", ""}));
  const auto rumble = std::make_shared<Latch<std::int32_t, std::int32_t>>();
  pad.set_rumble_callback([rumble](std::int32_t low, std::int32_t high) { rumble->note(low, high); });
  const auto nodes = wait_for_nodes([&] { return pad.device_nodes(); }, 2);
  ASSERT_GE(nodes.size(), 2u) << "event and joystick nodes";
  EXPECT_EQ(nodes[1].rfind("/dev/input/js", 0), 0u) << nodes[1];

  const int fd = open(nodes[0].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ff_effect effect {};
  effect.type = FF_RUMBLE;
  effect.id = -1;
  effect.u.rumble.strong_magnitude = 0x8000;
  effect.u.rumble.weak_magnitude = 0x4000;
  effect.replay.length = 1000;
  ASSERT_EQ(ioctl(fd, EVIOCSFF, &effect), 0) << std::strerror(errno);
  input_event play {};
  play.type = EV_FF;
  play.code = static_cast<std::uint16_t>(effect.id);
  play.value = 1;
  ASSERT_EQ(write(fd, &play, sizeof play), static_cast<ssize_t>(sizeof play));
  EXPECT_TRUE(rumble->wait_for([](const auto &call) { return call == std::tuple(32768, 16384); }));
  ASSERT_EQ(ioctl(fd, EVIOCRMFF, effect.id), 0);
  close(fd);
}

TEST_F(KernelDevices, TheKernelsDualSenseDriverBindsThePad) {
  auto pad = made(vinput::PS5Joypad::create(
    {"Quillmere Host PS5 (virtual) pad", 0x054C, 0x0CE6, 0x8111, "02:00:00:00:00:07", "02:00:00:00:00:07"}));
  const auto rumble = std::make_shared<Latch<int, int>>();
  const auto led = std::make_shared<Latch<int, int, int>>();
  pad.set_rumble_callback([rumble](int low, int high) { rumble->note(low, high); });
  pad.set_led_callback([led](int r, int g, int b) { led->note(r, g, b); });
  pad.set_trigger_effect_callback([](const vinput::PS5Joypad::TriggerEffect &) {});

  // The driver makes its input devices only after reading the calibration,
  // pairing and firmware reports: finding them shows all three were answered.
  const auto nodes = wait_for_nodes([&] { return pad.device_nodes(); }, 4);
  ASSERT_GE(nodes.size(), 4u) << "gamepad, motion sensors and touchpad with their joystick nodes";
  EXPECT_GE(std::count_if(nodes.begin(), nodes.end(), [](const auto &n) { return n.rfind("/dev/input/js", 0) == 0; }), 1);

  // The gamepad node is the one with force feedback.
  int gamepad = -1;
  for (const auto &node : nodes) {
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    std::uint8_t ff_bits[FF_MAX / 8 + 1] {};
    if (fd >= 0 && node.rfind("/dev/input/event", 0) == 0 && ioctl(fd, EVIOCGBIT(EV_FF, sizeof ff_bits), ff_bits) > 0 &&
        (ff_bits[FF_RUMBLE / 8] & (1u << (FF_RUMBLE % 8)))) {
      gamepad = fd;
      break;
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  ASSERT_GE(gamepad, 0);

  // The pad's state reaches the gamepad node.
  pad.update_stick(1, 32767, 0);
  bool moved = false;
  while (const auto event = next_event(gamepad)) {
    if (event->type == EV_ABS && event->code == ABS_X && event->value == 255) {
      moved = true;
      break;
    }
  }
  EXPECT_TRUE(moved);

  ff_effect effect {};
  effect.type = FF_RUMBLE;
  effect.id = -1;
  effect.u.rumble.strong_magnitude = 0xFF00;
  effect.u.rumble.weak_magnitude = 0x8000;
  ASSERT_EQ(ioctl(gamepad, EVIOCSFF, &effect), 0) << std::strerror(errno);
  input_event play {};
  play.type = EV_FF;
  play.code = static_cast<std::uint16_t>(effect.id);
  play.value = 1;
  ASSERT_EQ(write(gamepad, &play, sizeof play), static_cast<ssize_t>(sizeof play));
  // The driver scales to its 8-bit motors: strong 0xFF, weak 0x80.
  EXPECT_TRUE(rumble->wait_for([](const auto &call) { return call == std::tuple(0xFF * 257, 0x80 * 257); }));
  close(gamepad);
}

}  // namespace
