#pragma once
// Services of other subsystems that capture uses: the back-ends the probe
// and the selection consult, the VM manager's answer the probe asks first,
// and the input synthesis behind the cursor wake. The GPU loaders and the
// NVIDIA frame-buffer capture are in the graphics headers.

#include "platform/common.h"

#include <memory>
#include <string>
#include <vector>

namespace wl {
  std::vector<std::string> list_output_names();
  std::shared_ptr<platf::display_t> create_display(platf::memory_kind kind, const std::string &output_name,
                                                   const video::config_t &config);
}  // namespace wl

namespace platf::kms {
  std::vector<std::string> list_outputs(memory_kind kind);
  std::shared_ptr<display_t> make_display(memory_kind kind, const std::string &output_name,
                                          const video::config_t &config);
}  // namespace platf::kms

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
