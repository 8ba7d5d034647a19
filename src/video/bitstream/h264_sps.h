#pragma once
// H.264 sequence parameter set: parsed completely into a record and written
// back from it, so a rewrite changes only the fields it sets.

#include "common_syntax.h"
#include "vui_common.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bitstream::h264 {

  struct hrd_parameters_t {
    using cpb_t = cpb_spec_t;
    std::uint8_t bit_rate_scale = 0;
    std::uint8_t cpb_size_scale = 0;
    std::vector<cpb_t> cpb;  // cpb_cnt_minus1 + 1 entries
    std::uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    std::uint8_t cpb_removal_delay_length_minus1 = 0;
    std::uint8_t dpb_output_delay_length_minus1 = 0;
    std::uint8_t time_offset_length = 0;
    bool operator==(const hrd_parameters_t &) const = default;
  };

  struct vui_t: vui_common_t {
    bool timing_info_present_flag = false;
    std::uint32_t num_units_in_tick = 0;
    std::uint32_t time_scale = 0;
    bool fixed_frame_rate_flag = false;
    std::optional<hrd_parameters_t> nal_hrd;
    std::optional<hrd_parameters_t> vcl_hrd;
    bool low_delay_hrd_flag = false;
    bool pic_struct_present_flag = false;
    bool bitstream_restriction_flag = false;
    bool motion_vectors_over_pic_boundaries_flag = false;
    std::uint32_t max_bytes_per_pic_denom = 0;
    std::uint32_t max_bits_per_mb_denom = 0;
    std::uint32_t log2_max_mv_length_horizontal = 0;
    std::uint32_t log2_max_mv_length_vertical = 0;
    std::uint32_t max_num_reorder_frames = 0;
    std::uint32_t max_dec_frame_buffering = 0;
    bool operator==(const vui_t &) const = default;
  };

  struct sps_t {
    std::uint8_t nal_header = 0x67;  // forbidden bit, nal_ref_idc, nal_unit_type 7
    std::uint8_t profile_idc = 0;
    std::uint8_t constraint_flags = 0;  // constraint_set0..5 and reserved_zero_2bits, as one byte
    std::uint8_t level_idc = 0;
    std::uint32_t seq_parameter_set_id = 0;
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    std::uint32_t bit_depth_luma_minus8 = 0;
    std::uint32_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass_flag = false;
    bool seq_scaling_matrix_present_flag = false;
    // Per list: absent, or the delta_scale values as coded (the list ends where
    // the coded next scale reaches 0, so the deltas are kept, not the matrix).
    std::array<std::optional<std::vector<std::int32_t>>, 12> scaling_lists;
    std::uint32_t log2_max_frame_num_minus4 = 0;
    std::uint32_t pic_order_cnt_type = 0;
    std::uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    bool delta_pic_order_always_zero_flag = false;
    std::int32_t offset_for_non_ref_pic = 0;
    std::int32_t offset_for_top_to_bottom_field = 0;
    std::vector<std::int32_t> offset_for_ref_frame;
    std::uint32_t max_num_ref_frames = 0;
    bool gaps_in_frame_num_value_allowed_flag = false;
    std::uint32_t pic_width_in_mbs_minus1 = 0;
    std::uint32_t pic_height_in_map_units_minus1 = 0;
    bool frame_mbs_only_flag = true;
    bool mb_adaptive_frame_field_flag = false;
    bool direct_8x8_inference_flag = false;
    bool frame_cropping_flag = false;
    std::uint32_t frame_crop_left_offset = 0;
    std::uint32_t frame_crop_right_offset = 0;
    std::uint32_t frame_crop_top_offset = 0;
    std::uint32_t frame_crop_bottom_offset = 0;
    std::optional<vui_t> vui;  // present exactly when vui_parameters_present_flag is set
    bool operator==(const sps_t &) const = default;
  };

  // Parses an escaped SPS NAL unit (header byte included). Empty when the unit
  // is not an SPS or its syntax is broken.
  std::optional<sps_t> parse_sps(std::span<const std::uint8_t> unit);

  // The escaped NAL unit (header byte included) of sps.
  std::vector<std::uint8_t> write_sps(const sps_t &sps);

  // pic_parameter_set_id and seq_parameter_set_id of an escaped PPS unit.
  using bitstream::pps_ids_t;
  std::optional<pps_ids_t> parse_pps_ids(std::span<const std::uint8_t> unit);

  // pic_parameter_set_id of an escaped slice unit.
  std::optional<std::uint32_t> parse_slice_pps_id(std::span<const std::uint8_t> unit);

}  // namespace bitstream::h264
