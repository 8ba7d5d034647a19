#pragma once
// The encoder probe as launches and the RTSP negotiation consult it. The
// executable links exactly one implementation: the host's reports what this
// machine really has (no video encoder yet), the test suites link one whose
// result a test sets.

#include <mutex>

namespace stream {

  namespace probe_state {
    inline constexpr int not_probed = 0;
    inline constexpr int probing = 1;
    inline constexpr int ready = 2;
    inline constexpr int failed = 3;
    inline constexpr int gpu_reserved = 4;  // capture unavailable while a VM or recovery holds the GPU
  }  // namespace probe_state

  // Codec support modes: 1 none, 2 8-bit, 3 8- and 10-bit.
  inline constexpr int codec_unsupported = 1;

  struct encoder_probe_status_t {
    int hevc_mode = codec_unsupported;
    int av1_mode = codec_unsupported;
    bool h264_yuv444 = false;
    bool hevc_yuv444 = false;
    bool av1_yuv444 = false;
    bool ref_frame_invalidation = false;
    int state = probe_state::not_probed;
  };

  encoder_probe_status_t encoder_probe_status();

  // Owns the process-wide, recursive encoder-probe mutex only when the
  // non-blocking attempt succeeded.
  std::unique_lock<std::recursive_mutex> try_lock_encoder_probe();

  // 0 when an encoder is usable, -1 otherwise. The caller holds the probe lock.
  int probe_encoder_support(int allowed_sessions);

}  // namespace stream
