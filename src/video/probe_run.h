#pragma once
// One probe's working state. The probe decides on this copy and publishes
// it whole when it is done, so sessions starting meanwhile keep reading the
// encoder and capability bits of the previous probe.

#include "video/encoder_definitions.h"

#include <array>
#include <cstdint>
#include <vector>

namespace video {

  // Indexed by video format: 0 H.264, 1 HEVC, 2 AV1.
  using codec_bits_t = std::array<capability_bits_t, 3>;

  struct probe_run_t {
    encoder_t *chosen = nullptr;
    std::int32_t hevc_mode = 0;
    std::int32_t av1_mode = 0;
    bool ref_frame_invalidation = false;
    std::array<bool, 3> yuv444 {};

    struct checked_t {
      encoder_t *encoder;
      codec_bits_t bits;
    };
    std::vector<checked_t> checked;

    // The working bits of an encoder, starting from its published ones.
    codec_bits_t &bits_of(encoder_t &encoder);
    bool has(encoder_t &encoder, int format, capability_e capability);
  };

  encoder_codec_t &codec_of(encoder_t &encoder, int format);

  // The probe state as published now.
  probe_run_t published_probe_run();

  // Stores the capability bits of every checked encoder, then the chosen
  // encoder, modes and flags.
  void publish_probe_run(const probe_run_t &run);

  bool check_encoder_capabilities(probe_run_t &run, encoder_t &encoder, bool expect_failure);
  int find_working_encoder(probe_run_t &run);

}  // namespace video
