// Services that have no implementation on this host yet: no virtual machine
// ever holds the GPU and no input is synthesised.
// Each definition leaves this file when its real one lands.

#include "neighbours.h"

namespace vm {
  bool capture_gpu_available() {
    return true;
  }
}  // namespace vm

namespace input {
  void synthesize_keypress_delayed(int, int) {}
  void synthesize_mouse_move_delayed(int, int, int) {}
}  // namespace input
