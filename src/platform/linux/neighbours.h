#pragma once
// Services of other subsystems that capture uses: the VM manager's answer
// the probe asks first and the input synthesis behind the cursor wake. The
// GPU loaders and the NVIDIA frame-buffer capture are in the graphics
// headers, the wlroots and KMS back-ends in their own.

#include "platform/common.h"

#include <memory>
#include <string>
#include <vector>

namespace vm {
  // Whether the GPU is the host's own right now (not handed to a virtual
  // machine, not in recovery). May throw std::filesystem::filesystem_error.
  bool capture_gpu_available();
}  // namespace vm

namespace input {
  // Press and release of a virtual key, queued on the task pool after the delay.
  void synthesize_keypress_delayed(int virtual_key, int delay_ms);
  // A relative pointer move, queued on the task pool after the delay.
  void synthesize_mouse_move_delayed(int dx, int dy, int delay_ms);
}  // namespace input
