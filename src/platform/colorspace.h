#pragma once
// The colour space of a stream, as the encoders and the GPU converters both
// see it: FFmpeg's colour properties and the RGB-to-YUV vectors that the
// converters upload. The video pipeline chooses it per encoder.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <cstdint>

namespace platf {

  enum class colorspace_e : std::int32_t {
    rec601 = 0,
    rec709 = 1,
    bt2020sdr = 2,
    bt2020 = 3,  // BT.2020 with SMPTE ST 2084 (PQ)
  };

  struct stream_colorspace_t {
    colorspace_e colorspace = colorspace_e::rec709;
    bool full_range = false;
    std::int32_t bit_depth = 8;
  };

  struct avcodec_colorspace_t {
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer_function = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    int software_format = 5;  // libswscale's SWS_CS_* table id
  };

  // Sixteen floats: the Y, U and V vectors (R, G, B weights and the constant),
  // then scale and offset of the luma range and of the chroma range.
  struct alignas(16) color_t {
    float color_vec_y[4];
    float color_vec_u[4];
    float color_vec_v[4];
    float range_y[2];
    float range_uv[2];
  };

  bool is_hdr_colorspace(const stream_colorspace_t &colorspace);

  avcodec_colorspace_t avcodec_colorspace_of(const stream_colorspace_t &colorspace);

  // The block lives for the whole process.
  const color_t *color_vectors_for(const stream_colorspace_t &colorspace);
  const color_t *color_vectors_by_id(int colorspace, bool full_range);

}  // namespace platf
