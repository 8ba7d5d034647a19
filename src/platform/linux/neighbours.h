#pragma once
// Services of other subsystems that capture uses, installed by the host at
// start-up: capture sits below VM hosting and the video pipeline, so it asks
// them through these hooks instead of linking them. The GPU loaders and the
// NVIDIA frame-buffer capture are in the graphics headers, the wlroots and KMS
// back-ends in their own.

#include "platform/common.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platf {
  // Whether the GPU is the host's own right now (not handed to a virtual
  // machine, not in recovery). May throw std::filesystem::filesystem_error.
  // VM hosting installs its answer when it starts; before that, and without
  // VM hosting, the GPU is the host's.
  bool capture_gpu_available();
  void set_capture_gpu_check(std::function<bool()> check);

  // The HEVC mode the encoder probe resolved (1, 2 or 3), which decides the
  // profiles a VA render node must encode. Until the video pipeline installs
  // its answer, the configured mode.
  std::int32_t active_hevc_mode();
  void set_active_hevc_mode_source(std::function<std::int32_t()> source);
}  // namespace platf
