#include "startup/test_hooks.h"

#ifdef VELTRANE_TEST_HOOKS
  #include "foundation/host_supervision.h"
  #include "services/tray_menu.h"
  #include "vinput/recording_backend.h"
  #include "vinput/uhid_opener.h"

  #include <chrono>
  #include <cstdlib>
  #include <filesystem>
  #include <string_view>
  #include <thread>

void test_hook_block_shutdown() {
  if (const char *ms = std::getenv("VELTRANE_TEST_BLOCK_SHUTDOWN_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds {std::atol(ms)});
  }
}

void test_hook_after_ready() {
  const char *action = std::getenv("VELTRANE_TEST_INTENT");
  if (!action) {
    return;
  }
  // The tray's own entries, so that their way to the exit is the one tested.
  if (std::string_view {action} == "stop") {
    tray_quit(nullptr);
  }
  else if (std::string_view {action} == "restart") {
    tray_restart(nullptr);
  }
}

void test_hook_hold_startup() {
  const char *path = std::getenv("VELTRANE_TEST_HOLD_STARTUP");
  if (!path) {
    return;
  }
  std::error_code ec;
  while (!std::filesystem::exists(path, ec) && !host_supervision::shutdown_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds {20});
  }
}

void test_hook_virtual_input() {
  if (const char *record = std::getenv("VELTRANE_TEST_VINPUT_RECORD")) {
    vinput::set_uinput_backend(std::make_shared<vinput::RecordingBackend>(vinput::RecordingOptions {record, ""}));
  }
  if (const char *socket = std::getenv("VELTRANE_TEST_UHID_SOCKET")) {
    uhid::set_opener(uhid::socket_opener(socket));
  }
}
#else
void test_hook_hold_startup() {}
void test_hook_block_shutdown() {}
void test_hook_after_ready() {}
void test_hook_virtual_input() {}
#endif
