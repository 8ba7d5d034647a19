#include "recording_fixture.h"
#include "vinput/key_mappings.h"
#include "vinput/keyboard.h"

#include <regex>

namespace {

using vinput_test::RecordedEvent;
using vinput_test::report;

struct KeyboardTest : vinput_test::RecordingTest {
  vinput::Keyboard make(int interval_ms) {
    return made(vinput::Keyboard::create(vinput_test::definition("Keyboard passthrough"), interval_ms));
  }
};

std::vector<RecordedEvent> key_group(int usage, unsigned int key, int value) {
  return {{EV_MSC, MSC_SCAN, usage}, {EV_KEY, key, value}, report()};
}

TEST_F(KeyboardTest, DescribesAKeyboardWithEveryMappedKeyAndScanCodes) {
  auto keyboard = make(50);
  const auto *description = record("Keyboard passthrough")->description();
  EXPECT_EQ(libevdev_get_id_bustype(description), BUS_USB);
  EXPECT_EQ(libevdev_get_id_vendor(description), 0x1234);
  EXPECT_EQ(libevdev_get_id_product(description), 0x5678);
  EXPECT_EQ(libevdev_get_id_version(description), 0x0111);
  EXPECT_TRUE(libevdev_has_event_code(description, EV_KEY, KEY_BACKSPACE));
  for (const auto &[virtual_key, key] : vinput::key_mappings) {
    EXPECT_TRUE(libevdev_has_event_code(description, EV_KEY, key.linux_code)) << virtual_key;
  }
  EXPECT_TRUE(libevdev_has_event_code(description, EV_MSC, MSC_SCAN));
  EXPECT_FALSE(libevdev_has_event_type(description, EV_REP));
  EXPECT_FALSE(libevdev_has_event_type(description, EV_LED));
  EXPECT_EQ(keyboard.device_nodes(), std::vector<std::string> {record("Keyboard passthrough")->devnode()});
}

TEST_F(KeyboardTest, PressAndReleaseWriteScanKeyAndReport) {
  // A long interval keeps repeats out of the way.
  auto keyboard = make(60'000);
  auto device = record("Keyboard passthrough");

  keyboard.press_key(0x41);
  EXPECT_EQ(device->take_events(), key_group(0x70004, KEY_A, 1));
  keyboard.release_key(0x41);
  EXPECT_EQ(device->take_events(), key_group(0x70004, KEY_A, 0));
  keyboard.press_key(0x12);
  EXPECT_EQ(device->take_events(), key_group(0, KEY_LEFTALT, 1));
  // Released without being pressed: written anyway.
  keyboard.release_key(0x42);
  EXPECT_EQ(device->take_events(), key_group(0x70005, KEY_B, 0));
  // No row: nothing at all.
  keyboard.press_key(0xFF);
  keyboard.release_key(0xFF);
  EXPECT_TRUE(device->take_events().empty());
}

// Each group of three events as one letter: A or B pressed (a, b) or
// released (x, y); anything malformed as '?'.
std::string key_letters(const std::vector<RecordedEvent> &events) {
  std::string letters;
  for (std::size_t at = 0; at + 3 <= events.size(); at += 3) {
    const auto group = std::vector<RecordedEvent>(events.begin() + at, events.begin() + at + 3);
    letters += group == key_group(0x70004, KEY_A, 1) ? 'a'
             : group == key_group(0x70005, KEY_B, 1) ? 'b'
             : group == key_group(0x70004, KEY_A, 0) ? 'x'
             : group == key_group(0x70005, KEY_B, 0) ? 'y'
                                                     : '?';
  }
  return events.size() % 3 ? letters + '?' : letters;
}

TEST_F(KeyboardTest, HeldKeysAreSentAgainEachPassInPressOrder) {
  auto keyboard = make(20);
  auto device = record("Keyboard passthrough");
  keyboard.press_key(0x41);
  keyboard.press_key(0x42);
  ASSERT_TRUE(device->wait_for([](const auto &d) { return d.events().size() >= 6 * 5; }));
  keyboard.release_key(0x41);
  keyboard.release_key(0x42);

  // The presses (a pass may fall between them and send A alone), passes of A
  // then B, and the releases (a pass between them sends B alone).
  const std::string letters = key_letters(device->take_events());
  EXPECT_TRUE(std::regex_match(letters, std::regex {"a+b(ab){3,}xb*y"})) << letters;

  // Nothing held: passes write nothing.
  EXPECT_FALSE(device->wait_for([](const auto &d) { return !d.events().empty(); }, std::chrono::milliseconds {100}));
}

TEST_F(KeyboardTest, AKeyPressedAgainWhileHeldIsRepeatedOncePerPass) {
  // The host presses a held key again every period; the held list must not
  // grow with it.
  auto keyboard = make(1000);
  auto device = record("Keyboard passthrough");
  for (int i = 0; i < 10; ++i) {
    keyboard.press_key(0x41);
  }
  device->take_events();
  ASSERT_TRUE(device->wait_for([](const auto &d) { return !d.events().empty(); }));
  // A release waits for the pass under way to end, so what came before it is
  // exactly one pass.
  keyboard.release_key(0x42);
  auto events = device->take_events();
  auto expected = key_group(0x70004, KEY_A, 1);
  const auto release_b = key_group(0x70005, KEY_B, 0);
  expected.insert(expected.end(), release_b.begin(), release_b.end());
  EXPECT_EQ(events, expected);

  // One release ends the repeats however often the key was pressed.
  keyboard.release_key(0x41);
  device->take_events();
  EXPECT_FALSE(device->wait_for([](const auto &d) { return !d.events().empty(); }, std::chrono::milliseconds {1500}));
}

TEST_F(KeyboardTest, DestroyingTheKeyboardRemovesTheDeviceWithinAnInterval) {
  std::shared_ptr<vinput::DeviceRecord> device;
  {
    auto keyboard = make(20);
    device = record("Keyboard passthrough");
    keyboard.press_key(0x41);
    EXPECT_FALSE(device->destroyed());
  }
  EXPECT_TRUE(device->wait_for([](const auto &d) { return d.destroyed(); }));
}

TEST_F(KeyboardTest, AMovedFromKeyboardDoesNothing) {
  auto keyboard = make(60'000);
  auto moved = std::move(keyboard);
  keyboard.press_key(0x41);
  EXPECT_TRUE(keyboard.device_nodes().empty());
  EXPECT_TRUE(record("Keyboard passthrough")->events().empty());
  moved.press_key(0x41);
  EXPECT_EQ(record("Keyboard passthrough")->events().size(), 3u);
}

}  // namespace
