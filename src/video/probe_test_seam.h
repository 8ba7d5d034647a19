#pragma once
// For test executables that exercise the launch path and the RTSP
// negotiation without a display: they decide what the probe answers.
// Nothing in the host sets these.

#include "video/encoder_probe.h"

#include <cstdint>
#include <functional>

namespace video {

  // When set, probe_encoder_support calls it under the probe lock instead of
  // probing, and answers what it returns.
  std::function<int(std::uint8_t allowed_sessions)> &probe_stand_in();

  // Publishes the status record as a probe would (age counted from now).
  void publish_probe_status(const encoder_probe_status_t &status);

}  // namespace video
