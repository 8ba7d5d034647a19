#pragma once
// What the encoder probe answers in test executables that have no display:
// at first no encoder, like a host whose probe failed.

#include "video/encoder_probe.h"

namespace test_support {

  // `probe_result` is what probe_encoder_support answers; the status is
  // published as the probe's outcome.
  void set_encoder_probe(const video::encoder_probe_status_t &status, int probe_result);

  // H.264 only, probe ready: enough for a launch to pass the probe.
  void set_h264_encoder();

  int encoder_probe_calls();

}  // namespace test_support
