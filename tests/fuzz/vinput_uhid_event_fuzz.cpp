// Records a game or the kernel sends an emulated DualSense: output reports of
// any form and feature-report requests for any number.
#include "ps5_joypad_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const int replies = open("/dev/null", O_WRONLY | O_CLOEXEC);
  static auto *state = [] {
    auto *made = new vinput::PS5JoypadState;
    made->mac_address = {2, 0, 0, 0, 0, 5};
    made->on_rumble = [](int low, int high) {
      if (low < 0 || low > 65535 || high < 0 || high > 65535) {
        __builtin_trap();
      }
    };
    made->on_led = [](int, int, int) {};
    made->on_trigger_effect = [](const vinput::PS5Joypad::TriggerEffect &effect) {
      if (effect.event_flags & ~0x0C) {
        __builtin_trap();
      }
    };
    return made;
  }();
  if (size < 1) {
    return 0;
  }
  uhid_event event {};
  // The first byte picks the record type, the rest fills its body.
  event.type = data[0] % 2 ? UHID_OUTPUT : UHID_GET_REPORT;
  std::memcpy(&event.u, data + 1, std::min(size - 1, sizeof event.u));
  vinput::handle_uhid_event(*state, event, replies);
  return 0;
}
