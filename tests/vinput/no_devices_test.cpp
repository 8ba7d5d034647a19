// On a machine without /dev/uinput and /dev/uhid every device comes back as
// the system's error text, and nothing is left running.
#include "recording_fixture.h"
#include "vinput/vinput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// The text opening the node gives here, or empty when it opens.
std::string open_error(const char *node) {
  const int fd = open(node, O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  return std::strerror(errno);
}

template <class Device>
std::string error_of(vinput::Result<Device> result) {
  return result.index() == 1 ? std::get<1>(result) : "a device";
}

TEST(NoDevices, EveryUinputDeviceFailsWithTheSystemsTextAndNoThread) {
  const std::string expected = open_error("/dev/uinput");
  if (expected.empty()) {
    GTEST_SKIP() << "/dev/uinput opens here";
  }
  const int threads = vinput_test::thread_count();
  const auto definition = vinput_test::definition("absent");
  EXPECT_EQ(error_of(vinput::Keyboard::create(definition, 50)), expected);
  EXPECT_EQ(error_of(vinput::Mouse::create(definition)), expected);
  EXPECT_EQ(error_of(vinput::TouchScreen::create(definition)), expected);
  EXPECT_EQ(error_of(vinput::PenTablet::create(definition)), expected);
  EXPECT_EQ(error_of(vinput::XboxOneJoypad::create(definition)), expected);
  EXPECT_EQ(error_of(vinput::SwitchJoypad::create(definition)), expected);
  EXPECT_EQ(vinput_test::thread_count(), threads);
}

TEST(NoDevices, TheDualSenseFailsWithTheSystemsTextAndNoThread) {
  const std::string expected = open_error("/dev/uhid");
  if (expected.empty()) {
    GTEST_SKIP() << "/dev/uhid opens here";
  }
  const int threads = vinput_test::thread_count();
  EXPECT_EQ(error_of(vinput::PS5Joypad::create({"pad", 0x054C, 0x0CE6, 0x8111, "", ""})), expected);
  EXPECT_EQ(vinput_test::thread_count(), threads);
}

}  // namespace
