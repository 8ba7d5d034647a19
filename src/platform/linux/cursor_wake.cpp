#include "platform/timer.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "input/input.h"
#include "platform/common.h"

namespace platf {

  namespace {
    constexpr int vk_left_super = 0x5B;
    constexpr int vk_escape = 0x1B;
  }  // namespace

  void wake_cursor_with_keys() {
    // Only KMS and NvFBC capture of an X11 desktop can see a pointer that the
    // session has hidden until the next input.
    bool hidden_pointer_backend = (capture_backend_set.load() & (backend_nvfbc | backend_kms)) != 0;
    if (!hidden_pointer_backend || window_system.load() != window_system_t::x11 || !config::input.keyboard) {
      return;
    }
    BOOST_LOG(info_log) << "Attempting cursor wake via Super+Escape";
    input::synthesize_keypress_delayed(vk_left_super, 0);
    input::synthesize_mouse_move_delayed(1, 1, 80);
    input::synthesize_mouse_move_delayed(-1, -1, 90);
    input::synthesize_keypress_delayed(vk_escape, 100);
  }

}  // namespace platf
