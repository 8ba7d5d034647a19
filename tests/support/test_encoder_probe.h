#pragma once
// The encoder probe the test executables link in place of the host's: it
// answers whatever the test sets (at first: no encoder, like the host).

#include "stream/encoder_probe.h"

namespace test_support {

  // `probe_result` is what probe_encoder_support answers; the status is
  // published as the probe's outcome.
  void set_encoder_probe(const stream::encoder_probe_status_t &status, int probe_result);

  // H.264 only, probe ready: enough for a launch to pass the probe.
  void set_h264_encoder();

  int encoder_probe_calls();

}  // namespace test_support
