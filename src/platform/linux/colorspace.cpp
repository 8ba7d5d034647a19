#include "platform/colorspace.h"

#include <iterator>

namespace platf {

  namespace {
    constexpr color_t make_color_vectors(float kr, float kb, bool full_range) {
      float kg = 1.0f - kr - kb;
      color_t c {};
      c.color_vec_y[0] = kr;
      c.color_vec_y[1] = kg;
      c.color_vec_y[2] = kb;
      c.color_vec_y[3] = 0.0f;
      c.color_vec_u[0] = -kr / (2 * (1 - kb));
      c.color_vec_u[1] = -kg / (2 * (1 - kb));
      c.color_vec_u[2] = 0.5f;
      c.color_vec_u[3] = 0.5f;
      c.color_vec_v[0] = 0.5f;
      c.color_vec_v[1] = -kg / (2 * (1 - kr));
      c.color_vec_v[2] = -kb / (2 * (1 - kr));
      c.color_vec_v[3] = 0.5f;
      c.range_y[0] = full_range ? 1.0f : 219.0f / 255.0f;
      c.range_y[1] = full_range ? 0.0f : 16.0f / 255.0f;
      c.range_uv[0] = full_range ? 1.0f : 224.0f / 255.0f;
      c.range_uv[1] = full_range ? 0.0f : 16.0f / 255.0f;
      return c;
    }

    // Per colour space: limited range, then full range.
    constexpr color_t color_vectors[] {
      make_color_vectors(0.299f, 0.114f, false),
      make_color_vectors(0.299f, 0.114f, true),
      make_color_vectors(0.2126f, 0.0722f, false),
      make_color_vectors(0.2126f, 0.0722f, true),
      make_color_vectors(0.2627f, 0.0593f, false),
      make_color_vectors(0.2627f, 0.0593f, true),
    };

    struct colour_properties {
      AVColorPrimaries primaries;
      AVColorTransferCharacteristic transfer_function;
      AVColorSpace matrix;
      int software_format;
    };

    // SWS_CS_SMPTE170M is 5, SWS_CS_ITU709 1, SWS_CS_BT2020 9.
    constexpr colour_properties properties_by_colorspace[] {
      {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, 5},
      {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, 1},
      {AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL, 9},
      {AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, 9},
    };
  }  // namespace

  bool is_hdr_colorspace(const stream_colorspace_t &colorspace) {
    return colorspace.colorspace == colorspace_e::bt2020;
  }

  avcodec_colorspace_t avcodec_colorspace_of(const stream_colorspace_t &colorspace) {
    avcodec_colorspace_t result;
    auto index = static_cast<std::int32_t>(colorspace.colorspace);
    if (index >= 0 && index < static_cast<std::int32_t>(std::size(properties_by_colorspace))) {
      auto &p = properties_by_colorspace[index];
      result.primaries = p.primaries;
      result.transfer_function = p.transfer_function;
      result.matrix = p.matrix;
      result.software_format = p.software_format;
    }
    result.range = colorspace.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return result;
  }

  const color_t *color_vectors_by_id(int colorspace, bool full_range) {
    int block = 0;
    switch (colorspace) {
      case static_cast<int>(colorspace_e::rec709):
        block = 2;
        break;
      case static_cast<int>(colorspace_e::bt2020sdr):
      case static_cast<int>(colorspace_e::bt2020):
        block = 4;
        break;
      default:
        block = 0;
        break;
    }
    return &color_vectors[block + (full_range ? 1 : 0)];
  }

  const color_t *color_vectors_for(const stream_colorspace_t &colorspace) {
    return color_vectors_by_id(static_cast<int>(colorspace.colorspace), colorspace.full_range);
  }

}  // namespace platf
