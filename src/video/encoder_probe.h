#pragma once
// Which encoder works on this machine, with which codecs, bit depths and
// chroma formats: found by opening real sessions on the real display and
// encoding one frame each. The outcome is the chosen encoder with its
// capability bits, read by session start, and a small status record read by
// the launch path, the RTSP announcement and the readiness report.

#include "video/config.h"
#include "video/encoder_definitions.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace platf {
  class display_t;
}  // namespace platf

namespace video {

  namespace probe_state {
    inline constexpr std::int32_t not_probed = 0;
    inline constexpr std::int32_t probing = 1;
    inline constexpr std::int32_t ready = 2;
    inline constexpr std::int32_t failed = 3;
    inline constexpr std::int32_t gpu_reserved = 4;  // capture paused while a VM holds the GPU
  }  // namespace probe_state

  // Codec support modes: 0 automatic (configuration only), 1 not offered,
  // 2 8-bit only, 3 8-bit and 10-bit.
  namespace codec_mode {
    inline constexpr std::int32_t automatic = 0;
    inline constexpr std::int32_t unsupported = 1;
    inline constexpr std::int32_t eight_bit = 2;
    inline constexpr std::int32_t ten_bit = 3;
  }  // namespace codec_mode

  struct encoder_probe_status_t {
    std::int32_t hevc_mode = codec_mode::unsupported;
    std::int32_t av1_mode = codec_mode::unsupported;
    bool ref_frame_invalidation = false;
    bool yuv444_h264 = false;
    bool yuv444_hevc = false;
    bool yuv444_av1 = false;
    bool separate_capture_thread = false;
    std::int32_t state = probe_state::not_probed;
    // Only in copies handed out, and not while never probed: milliseconds
    // since the last probe started.
    std::int64_t age_ms = 0;
  };

  // 0 when an encoder is chosen, -1 otherwise. Does nothing while a launch
  // waits for its client or more sessions run than allowed. Blocks while
  // someone else holds the probe lock.
  int probe_encoder_support(std::uint8_t allowed_sessions);

  encoder_probe_status_t encoder_probe_status();

  // Owns the probe lock only when it was free. The lock is recursive, so a
  // holder may probe itself.
  std::unique_lock<std::recursive_mutex> try_lock_encoder_probe();

  // The encoder the last probe chose; null before one succeeded. Its
  // capability bits are published together with it.
  encoder_t *chosen_encoder();

  // The HEVC and AV1 modes the last probe resolved (1, 2 or 3; the
  // configuration's values before the first probe).
  std::int32_t active_hevc_mode();
  std::int32_t active_av1_mode();

  // The caller holds the probe lock. Both publish what they found when done.
  int find_working_encoder();
  bool check_encoder_capabilities(encoder_t &encoder, bool expect_failure);

  // Negative on failure, else bit 0 set when the first key frame's sequence
  // parameter set carries video usability information. The session is
  // checked against `capabilities`, the probe's working set.
  int probe_encode(platf::display_t &display, encoder_t &encoder, const config_t &config,
                   const capability_bits_t &capabilities);

  void log_encoder_failed(const encoder_t &encoder);

  // What the probe asks of the stream side, which sits above the video
  // pipeline. Until the host installs its own, no launch is pending and no
  // session runs.
  struct probe_neighbours_t {
    std::function<bool()> launch_session_pending;
    // Reaps stopped sessions, then counts the rest (plus a browser stream).
    std::function<int()> session_count;
  };
  probe_neighbours_t &probe_neighbours();

}  // namespace video
