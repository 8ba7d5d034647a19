#pragma once
// The start of the VUI, whose syntax H.264 and HEVC share: sample aspect
// ratio, overscan, video signal type with the colour description, and chroma
// sample location.

#include "bit_reader.h"
#include "bit_writer.h"

#include <cstdint>

namespace bitstream {

  struct vui_common_t {
    bool aspect_ratio_info_present_flag = false;
    std::uint8_t aspect_ratio_idc = 0;
    std::uint16_t sar_width = 0;
    std::uint16_t sar_height = 0;
    bool overscan_info_present_flag = false;
    bool overscan_appropriate_flag = false;
    bool video_signal_type_present_flag = false;
    std::uint8_t video_format = 5;
    bool video_full_range_flag = false;
    bool colour_description_present_flag = false;
    std::uint8_t colour_primaries = 2;
    std::uint8_t transfer_characteristics = 2;
    std::uint8_t matrix_coefficients = 2;
    bool chroma_loc_info_present_flag = false;
    std::uint32_t chroma_sample_loc_type_top_field = 0;
    std::uint32_t chroma_sample_loc_type_bottom_field = 0;
    bool operator==(const vui_common_t &) const = default;

    // Sets the video signal type with a colour description (code points of ITU-T H.273).
    void describe_colour(int primaries, int transfer, int matrix, bool full_range);
  };

  void read_vui_common(bit_reader &in, vui_common_t &vui);
  void write_vui_common(bit_writer &out, const vui_common_t &vui);

}  // namespace bitstream
