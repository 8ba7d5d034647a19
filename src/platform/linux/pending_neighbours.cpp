// Services that have no implementation on this host yet: no virtual machine
// ever holds the GPU.
// Each definition leaves this file when its real one lands.

#include "neighbours.h"

namespace vm {
  bool capture_gpu_available() {
    return true;
  }
}  // namespace vm
