// The host's test hooks put the virtual input devices where an end-to-end
// test can watch them: uinput devices into a text record, uhid onto a socket.
#include "startup/test_hooks.h"
#include "support/temp_directory.h"
#include "vinput/mouse.h"
#include "vinput/ps5_joypad.h"
#include "vinput/uhid_opener.h"
#include "vinput/uinput_backend.h"

#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

#ifdef VELTRANE_TEST_HOOKS
// Runs the hook once, then checks both destinations: a mouse must leave text lines in the record,
// and a pad must send its creation event over the socket.
TEST(VirtualInputHook, RecordsUinputDevicesAndConnectsUhidToTheSocket) {
  test_support::temp_directory directory {"vinput-hook"};
  const std::string record = (directory / "input.tsv").string();
  const std::string socket_path = (directory / "uhid.sock").string();

  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the field holds leaves the final zero of the cleared address in
  // place.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // The socket must already listen when the pad is created; the connection then waits in the queue
  // until accept4 below.
  ASSERT_EQ(listen(listener, 1), 0);

  setenv("VELTRANE_TEST_VINPUT_RECORD", record.c_str(), 1);
  setenv("VELTRANE_TEST_UHID_SOCKET", socket_path.c_str(), 1);
  // The variables exist only around this call, so the devices created later depend on what the
  // hook set up here.
  test_hook_virtual_input();
  unsetenv("VELTRANE_TEST_VINPUT_RECORD");
  unsetenv("VELTRANE_TEST_UHID_SOCKET");

  {
    // The inner scope destroys the mouse before the record is read; otherwise the two destroy
    // lines would be missing.
    auto mouse = vinput::Mouse::create({"Mouse passthrough", 1, 2, 3, "", ""});
    ASSERT_EQ(mouse.index(), 0u) << std::get<1>(mouse);
    std::get<0>(mouse).move_relative(3, 4);
  }
  std::ifstream file {record};
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  // One mouse makes two devices, destroyed in reverse order. The single move gives one line per
  // axis and a closing sync.
  EXPECT_EQ(lines, (std::vector<std::string> {"create\tMouse passthrough", "create\tMouse passthrough (absolute)",
                                              "Mouse passthrough\tEV_REL\tREL_X\t3", "Mouse passthrough\tEV_REL\tREL_Y\t4",
                                              "Mouse passthrough\tEV_SYN\tSYN_REPORT\t0",
                                              "destroy\tMouse passthrough (absolute)", "destroy\tMouse passthrough"}));

  {
    auto pad = vinput::PS5Joypad::create({"pad", 0x054C, 0x0CE6, 0x8111, "02:00:00:00:00:01", "02:00:00:00:00:01"});
    ASSERT_EQ(pad.index(), 0u) << std::get<1>(pad);
    // The accepted descriptor stands where the kernel's uhid side would be, so the test reads what
    // the pad writes.
    const int kernel = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(kernel, 0);
    pollfd entry {kernel, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10'000), 1);
    uhid_event event {};
    // SOCK_SEQPACKET delivers one whole event per read.
    ASSERT_EQ(read(kernel, &event, sizeof event), static_cast<ssize_t>(sizeof event));
    EXPECT_EQ(event.type, UHID_CREATE2);
    EXPECT_EQ(event.u.create2.rd_size, 279);
    close(kernel);
  }
  close(listener);
  // Clears the backend and the opener again, so later tests in this process do not inherit them.
  vinput::set_uinput_backend(nullptr);
  uhid::set_opener(nullptr);
}
#endif

}  // namespace
