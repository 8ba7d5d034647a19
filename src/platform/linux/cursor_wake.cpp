#include "platform/timer.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/common.h"

#include <atomic>

namespace platf {

  namespace {
    constexpr int vk_left_super = 0x5B;
    constexpr int vk_escape = 0x1B;

    // Plain function pointers, so a wake on the task pool never reads one
    // half-written while input is opened again.
    std::atomic<decltype(cursor_wake_input_t::keypress_delayed)> keypress_delayed {nullptr};
    std::atomic<decltype(cursor_wake_input_t::mouse_move_delayed)> mouse_move_delayed {nullptr};
  }  // namespace

  void set_cursor_wake_input(const cursor_wake_input_t &input) {
    keypress_delayed = input.keypress_delayed;
    mouse_move_delayed = input.mouse_move_delayed;
  }

  void wake_cursor_with_keys() {
    // Only KMS and NvFBC capture of an X11 desktop can see a pointer that the
    // session has hidden until the next input.
    bool hidden_pointer_backend = (capture_backend_set.load() & (backend_nvfbc | backend_kms)) != 0;
    if (!hidden_pointer_backend || window_system.load() != window_system_t::x11 || !config::input.keyboard) {
      return;
    }
    BOOST_LOG(info_log) << "Attempting cursor wake via Super+Escape";
    const auto press = keypress_delayed.load();
    const auto move = mouse_move_delayed.load();
    if (press == nullptr || move == nullptr) {
      return;
    }
    press(vk_left_super, 0);
    move(1, 1, 80);
    move(-1, -1, 90);
    press(vk_escape, 100);
  }

}  // namespace platf
