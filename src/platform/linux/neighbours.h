#pragma once
// Services of other subsystems that capture uses: the VM manager's answer
// the probe asks first. The GPU loaders and the NVIDIA frame-buffer capture
// are in the graphics headers, the wlroots and KMS back-ends in their own.

#include "platform/common.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vm {
  // Whether the GPU is the host's own right now (not handed to a virtual
  // machine, not in recovery). May throw std::filesystem::filesystem_error.
  // VM hosting installs its answer when it starts; before that, and without
  // VM hosting, the GPU is the host's.
  bool capture_gpu_available();
  void set_capture_gpu_check(std::function<bool()> check);
}  // namespace vm
