#pragma once
#include "uinput_creation.h"
#include "vinput/keyboard.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vinput {

struct KeyboardState {
  std::thread repeat_thread;
  std::atomic<bool> stop_repeat_thread {false};
  UinputHandle keyboard;
  // Each held key once: the host presses a held key again every period, and
  // a key listed per press would be sent more often with every period.
  std::vector<std::uint16_t> held_keys;
  // Also keeps a repeat's events from interleaving with a press or release.
  std::mutex held_keys_lock;
};

// Sends every held key's press again, in press order: one pass of the repeat thread.
void repeat_pass(KeyboardState &state);

}  // namespace vinput
