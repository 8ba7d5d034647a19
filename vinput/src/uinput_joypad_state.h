#pragma once
#include "uinput_creation.h"
#include "vinput/uinput_joypads.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace vinput {

// What a uinput pad's force-feedback thread shares with the pad.
struct BaseJoypadState {
  UinputHandle joy;
  std::atomic<bool> stop_thread {false};
  std::thread ff_thread;
  std::optional<RumbleCallback> on_rumble;
  std::mutex on_rumble_lock;
};

enum class PadLayout { xbox_one, nintendo };

struct XboxOneJoypadState : BaseJoypadState {
  std::uint32_t last_buttons = 0;
  PadLayout layout = PadLayout::xbox_one;
};

// Runs until stop_thread is seen at the end of a pass.
void run_force_feedback(std::shared_ptr<BaseJoypadState> state);

}  // namespace vinput
