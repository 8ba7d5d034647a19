#pragma once
// A stream's video request, as the session set-up negotiated it. Capture
// reads its frame rate and the encode devices are handed it whole, so it
// lives below the video pipeline, which calls it platf::video_request_t.

#include <cstdint>

namespace platf {

  struct video_request_t {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t framerate = 0;
    std::int32_t bitrate = 0;  // kbps
    std::int32_t slices_per_frame = 0;
    std::int32_t num_ref_frames = 0;  // 0: the encoder's choice
    std::int32_t encoder_csc_mode = 0;  // bit 0 full range, bits 1 and up the colour space
    std::int32_t video_format = 0;  // 0 H.264, 1 HEVC, 2 AV1
    std::int32_t dynamic_range = 0;  // 0 SDR, 1 HDR (10-bit)
    std::int32_t chroma_sampling_type = 0;  // 0 4:2:0, 1 4:4:4
    std::int32_t enable_intra_refresh = 0;
    bool browser_stream = false;  // set only for the browser stream
  };

}  // namespace platf
