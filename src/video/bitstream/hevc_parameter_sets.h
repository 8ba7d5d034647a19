#pragma once
// HEVC video and sequence parameter sets. The fields a rewrite may change
// (the progressive-source flag, the conformance window, the VUI) are parsed
// into the records; everything else is located and copied bit for bit when
// the unit is written again, so rare syntax (reference picture sets, range
// extensions) survives untouched.

#include "common_syntax.h"
#include "vui_common.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bitstream::hevc {

  // A syntax structure kept as its coded bits.
  struct raw_bits {
    std::vector<std::uint8_t> data;
    std::size_t bits = 0;
    bool operator==(const raw_bits &) const = default;
  };

  struct vui_t: vui_common_t {
    bool neutral_chroma_indication_flag = false;
    bool field_seq_flag = false;
    bool frame_field_info_present_flag = false;
    bool default_display_window_flag = false;
    std::uint32_t def_disp_win_left_offset = 0;
    std::uint32_t def_disp_win_right_offset = 0;
    std::uint32_t def_disp_win_top_offset = 0;
    std::uint32_t def_disp_win_bottom_offset = 0;
    bool vui_timing_info_present_flag = false;
    std::uint32_t vui_num_units_in_tick = 0;
    std::uint32_t vui_time_scale = 0;
    bool vui_poc_proportional_to_timing_flag = false;
    std::uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
    std::optional<raw_bits> hrd_parameters;  // present exactly when vui_hrd_parameters_present_flag is set
    bool bitstream_restriction_flag = false;
    bool tiles_fixed_structure_flag = false;
    bool motion_vectors_over_pic_boundaries_flag = false;
    bool restricted_ref_pic_lists_flag = false;
    std::uint32_t min_spatial_segmentation_idc = 0;
    std::uint32_t max_bytes_per_pic_denom = 0;
    std::uint32_t max_bits_per_min_cu_denom = 0;
    std::uint32_t log2_max_mv_length_horizontal = 0;
    std::uint32_t log2_max_mv_length_vertical = 0;
    bool operator==(const vui_t &) const = default;
  };

  // Where the parsed pieces sit inside a unit's RBSP (bit positions).
  struct layout_t {
    std::array<std::uint8_t, 2> header {};
    std::vector<std::uint8_t> rbsp;  // payload after the two-byte NAL header, unescaped
    std::size_t progressive_flag = 0;
    std::size_t conformance_begin = 0;  // conformance_window_flag (SPS only)
    std::size_t conformance_end = 0;
    std::size_t vui_begin = 0;  // vui_parameters_present_flag (SPS only)
    std::size_t vui_end = 0;
    std::size_t stop_bit = 0;
  };

  struct vps_t {
    std::uint32_t vps_id = 0;
    std::uint32_t max_sub_layers_minus1 = 0;
    bool general_progressive_source_flag = false;
    bool timing_info_present_flag = false;
    std::uint32_t num_units_in_tick = 0;
    std::uint32_t time_scale = 0;
    bool poc_proportional_to_timing_flag = false;
    std::uint32_t num_ticks_poc_diff_one_minus1 = 0;
    layout_t layout;
  };

  struct sps_t {
    std::uint32_t vps_id = 0;
    std::uint32_t sps_id = 0;
    std::uint32_t max_sub_layers_minus1 = 0;
    bool general_progressive_source_flag = false;
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane_flag = false;
    std::uint32_t pic_width_in_luma_samples = 0;
    std::uint32_t pic_height_in_luma_samples = 0;
    bool conformance_window_flag = false;
    std::uint32_t conf_win_left_offset = 0;
    std::uint32_t conf_win_right_offset = 0;
    std::uint32_t conf_win_top_offset = 0;
    std::uint32_t conf_win_bottom_offset = 0;
    std::optional<vui_t> vui;  // present exactly when vui_parameters_present_flag is set
    layout_t layout;
  };

  // Parse escaped units (NAL header included); empty when the unit is of
  // another type or its syntax is broken.
  std::optional<vps_t> parse_vps(std::span<const std::uint8_t> unit);
  std::optional<sps_t> parse_sps(std::span<const std::uint8_t> unit);

  // The escaped unit (header included) with the record's fields written over
  // the bits they were parsed from.
  std::vector<std::uint8_t> write_vps(const vps_t &vps);
  std::vector<std::uint8_t> write_sps(const sps_t &sps);

  using bitstream::pps_ids_t;
  std::optional<pps_ids_t> parse_pps_ids(std::span<const std::uint8_t> unit);

  // slice_pic_parameter_set_id of an escaped slice segment unit.
  std::optional<std::uint32_t> parse_slice_pps_id(std::span<const std::uint8_t> unit);

  // SubWidthC and SubHeightC of a chroma format; empty for an unknown format.
  struct chroma_subsampling_t {
    std::uint32_t width;
    std::uint32_t height;
  };
  std::optional<chroma_subsampling_t> chroma_subsampling(std::uint32_t chroma_format_idc, bool separate_colour_plane_flag);

}  // namespace bitstream::hevc
