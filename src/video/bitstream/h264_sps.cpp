/*
 * Turns an escaped H.264 SPS unit into an sps_t and back, and pulls the set identifiers out of PPS
 * and slice units. parse_sps strips the header byte, unescapes the rest and reads the fields in
 * coded order through one bit_reader, whose state at the end decides whether the record is
 * returned. write_sps walks the same order with a bit_writer and lets the record's own values
 * decide which conditional fields go out. The reading and writing halves of a structure must
 * therefore stay in step: a field added to one side alone shifts every bit after it.
 */
#include "h264_sps.h"

#include "bit_reader.h"
#include "bit_writer.h"
#include "nal_units.h"

#include <algorithm>
#include <cstdint>

namespace bitstream::h264 {

  namespace {
    // Profiles whose SPS carries the chroma format, bit depths and scaling matrices.
    bool has_high_profile_fields(std::uint8_t profile_idc) {
      // Reader and writer both branch on this, so changing profile_idc in a parsed record also
      // changes which fields are written: going from 100 to 77 drops the chroma format, bit depths
      // and scaling lists.
      switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134: case 135:
          return true;
        default:
          return false;
      }
    }

    // Lists 0 to 5 are 4x4 and the rest 8x8. 4:4:4 (chroma_format_idc 3) has six 8x8 lists instead
    // of two, so chroma_format_idc must be set before this is called.
    int scaling_list_count(const sps_t &sps) {
      return sps.chroma_format_idc != 3 ? 8 : 12;
    }

    // Returns `size` deltas, or fewer when one of them brings next_scale to 0. That last delta is
    // stored too and ends the list again on reading back, so write_sps needs to write no length.
    std::vector<std::int32_t> read_scaling_list(bit_reader &in, int size) {
      std::vector<std::int32_t> deltas;
      int last_scale = 8;
      int next_scale = 8;
      for (int j = 0; j < size && in.ok(); ++j) {
        // Once next_scale is 0 it stays 0, and the remaining rounds consume no bits.
        if (next_scale != 0) {
          auto delta = in.se();
          if (delta < -128 || delta > 127) {
            in.fail();
            break;
          }
          deltas.push_back(delta);
          // The 256 keeps the sum positive before the modulo, as last_scale is at least 1 and
          // delta at least -128. A first delta of 2 gives 10; a first delta of -8 gives 256 % 256
          // = 0, which ends the list after one entry and stands for the default matrix.
          next_scale = (last_scale + delta + 256) % 256;
        }
        last_scale = next_scale == 0 ? last_scale : next_scale;
      }
      return deltas;
    }

    hrd_parameters_t read_hrd(bit_reader &in) {
      hrd_parameters_t hrd;
      // Coded ahead of the two scales but needed only after them. The count is not stored;
      // hrd.cpb.size() carries it.
      auto count = in.ue_max(31) + 1;
      hrd.bit_rate_scale = static_cast<std::uint8_t>(in.u(4));
      hrd.cpb_size_scale = static_cast<std::uint8_t>(in.u(4));
      hrd.cpb = read_cpb_specs(in, count, false);
      hrd.initial_cpb_removal_delay_length_minus1 = static_cast<std::uint8_t>(in.u(5));
      hrd.cpb_removal_delay_length_minus1 = static_cast<std::uint8_t>(in.u(5));
      hrd.dpb_output_delay_length_minus1 = static_cast<std::uint8_t>(in.u(5));
      hrd.time_offset_length = static_cast<std::uint8_t>(in.u(5));
      return hrd;
    }

    void write_hrd(bit_writer &out, const hrd_parameters_t &hrd) {
      // The syntax cannot express an empty cpb, since a coded 0 already means one entry. An empty
      // vector is written as one all-zero entry and reads back as such.
      out.ue(hrd.cpb.empty() ? 0 : static_cast<std::uint32_t>(hrd.cpb.size() - 1));
      out.u(4, hrd.bit_rate_scale);
      out.u(4, hrd.cpb_size_scale);
      for (auto &cpb : hrd.cpb) {
        out.ue(cpb.bit_rate_value_minus1);
        out.ue(cpb.cpb_size_value_minus1);
        out.flag(cpb.cbr_flag);
      }
      // Supplies the entry that the count above announces; without it the delay lengths below
      // would be read as CPB values.
      if (hrd.cpb.empty()) {
        out.ue(0);
        out.ue(0);
        out.flag(false);
      }
      out.u(5, hrd.initial_cpb_removal_delay_length_minus1);
      out.u(5, hrd.cpb_removal_delay_length_minus1);
      out.u(5, hrd.dpb_output_delay_length_minus1);
      out.u(5, hrd.time_offset_length);
    }

    vui_t read_vui(bit_reader &in) {
      vui_t vui;
      read_vui_common(in, vui);
      vui.timing_info_present_flag = in.flag();
      if (vui.timing_info_present_flag) {
        // An H.264 tick is a field's duration, so num_units_in_tick 1 with time_scale 60 means 30
        // frames per second.
        vui.num_units_in_tick = in.u(32);
        vui.time_scale = in.u(32);
        vui.fixed_frame_rate_flag = in.flag();
      }
      // The HRD present flags have no field of their own: a filled optional stands for a set flag,
      // and write_vui derives the flag from it.
      if (in.flag()) {
        vui.nal_hrd = read_hrd(in);
      }
      if (in.flag()) {
        vui.vcl_hrd = read_hrd(in);
      }
      // One flag serves both HRDs and is coded only when at least one of them is.
      if (vui.nal_hrd || vui.vcl_hrd) {
        vui.low_delay_hrd_flag = in.flag();
      }
      vui.pic_struct_present_flag = in.flag();
      vui.bitstream_restriction_flag = in.flag();
      if (vui.bitstream_restriction_flag) {
        vui.motion_vectors_over_pic_boundaries_flag = in.flag();
        // Any value is kept: H.264 units were never refused over these.
        read_coding_limits(in, UINT32_MAX, vui.max_bytes_per_pic_denom, vui.max_bits_per_mb_denom, vui.log2_max_mv_length_horizontal,
                           vui.log2_max_mv_length_vertical);
        vui.max_num_reorder_frames = in.ue();
        vui.max_dec_frame_buffering = in.ue();
      }
      return vui;
    }

    // Mirrors read_vui. Values behind a clear present flag are left out, so setting time_scale has
    // no effect unless timing_info_present_flag is set as well.
    void write_vui(bit_writer &out, const vui_t &vui) {
      write_vui_common(out, vui);
      out.flag(vui.timing_info_present_flag);
      if (vui.timing_info_present_flag) {
        out.u(32, vui.num_units_in_tick);
        out.u(32, vui.time_scale);
        out.flag(vui.fixed_frame_rate_flag);
      }
      out.flag(vui.nal_hrd.has_value());
      if (vui.nal_hrd) {
        write_hrd(out, *vui.nal_hrd);
      }
      out.flag(vui.vcl_hrd.has_value());
      if (vui.vcl_hrd) {
        write_hrd(out, *vui.vcl_hrd);
      }
      // Has to be the same condition as in read_vui. Adding the first HRD to a record makes this
      // bit appear, and removing the last one makes it vanish.
      if (vui.nal_hrd || vui.vcl_hrd) {
        out.flag(vui.low_delay_hrd_flag);
      }
      out.flag(vui.pic_struct_present_flag);
      out.flag(vui.bitstream_restriction_flag);
      if (vui.bitstream_restriction_flag) {
        out.flag(vui.motion_vectors_over_pic_boundaries_flag);
        write_coding_limits(out, vui.max_bytes_per_pic_denom, vui.max_bits_per_mb_denom, vui.log2_max_mv_length_horizontal,
                            vui.log2_max_mv_length_vertical);
        out.ue(vui.max_num_reorder_frames);
        out.ue(vui.max_dec_frame_buffering);
      }
    }

    // The RBSP after the one-byte NAL header, or empty when the unit is too short.
    std::vector<std::uint8_t> payload_rbsp(std::span<const std::uint8_t> unit) {
      if (unit.size() < 2) {
        return {};
      }
      return unescape_rbsp(unit.subspan(1));
    }

    // After the last syntax element only the stop bit and zero bits may follow.
    bool at_trailing_bits(bit_reader &in) {
      if (!in.ok()) {
        return false;
      }
      // The reader must stand exactly on the stop bit. Syntax left unread before it has no place
      // in sps_t and would be lost by write_sps, so such a unit is refused.
      auto stop = in.stop_bit_position();
      return in.ok() && stop == in.position();
    }
  }  // namespace

  std::optional<sps_t> parse_sps(std::span<const std::uint8_t> unit) {
    if (h264_nal_type(unit) != h264_nal::sps) {
      return std::nullopt;
    }
    auto rbsp = payload_rbsp(unit);
    bit_reader in(rbsp);
    sps_t sps;
    // Kept whole so that write_sps gives the unit back with the same nal_ref_idc.
    sps.nal_header = unit[0];
    // Failures are not checked field by field from here on. The loops test ok() so that they stop
    // early, and at_trailing_bits() turns a failed reader into an empty result.
    sps.profile_idc = static_cast<std::uint8_t>(in.u(8));
    sps.constraint_flags = static_cast<std::uint8_t>(in.u(8));
    sps.level_idc = static_cast<std::uint8_t>(in.u(8));
    sps.seq_parameter_set_id = in.ue_max(31);
    // Other profiles do not code these fields, and the defaults then hold: 4:2:0 with 8-bit
    // samples.
    if (has_high_profile_fields(sps.profile_idc)) {
      sps.chroma_format_idc = in.ue_max(3);
      if (sps.chroma_format_idc == 3) {
        sps.separate_colour_plane_flag = in.flag();
      }
      sps.bit_depth_luma_minus8 = in.ue_max(6);
      sps.bit_depth_chroma_minus8 = in.ue_max(6);
      sps.qpprime_y_zero_transform_bypass_flag = in.flag();
      sps.seq_scaling_matrix_present_flag = in.flag();
      if (sps.seq_scaling_matrix_present_flag) {
        for (int i = 0; i < scaling_list_count(sps) && in.ok(); ++i) {
          // A clear flag leaves the optional empty, which tells the decoder to fall back to
          // another list. That differs from a present list, which holds at least one delta when
          // read without failure.
          if (in.flag()) {
            sps.scaling_lists[i] = read_scaling_list(in, i < 6 ? 16 : 64);
          }
        }
      }
    }
    sps.log2_max_frame_num_minus4 = in.ue_max(12);
    sps.pic_order_cnt_type = in.ue_max(2);
    if (sps.pic_order_cnt_type == 0) {
      sps.log2_max_pic_order_cnt_lsb_minus4 = in.ue_max(12);
    }
    else if (sps.pic_order_cnt_type == 1) {
      sps.delta_pic_order_always_zero_flag = in.flag();
      sps.offset_for_non_ref_pic = in.se();
      sps.offset_for_top_to_bottom_field = in.se();
      // Not stored either: write_sps takes it from offset_for_ref_frame.size(), so that vector
      // must not grow beyond 255 entries.
      auto cycle = in.ue_max(255);
      for (std::uint32_t i = 0; i < cycle && in.ok(); ++i) {
        sps.offset_for_ref_frame.push_back(in.se());
      }
    }
    sps.max_num_ref_frames = in.ue_max(16);
    sps.gaps_in_frame_num_value_allowed_flag = in.flag();
    sps.pic_width_in_mbs_minus1 = in.ue();
    // A map unit is one macroblock row when frame_mbs_only_flag is set and two otherwise. 1088
    // coded lines are 68 rows, so this is 67 in the first case and 33 in the second.
    sps.pic_height_in_map_units_minus1 = in.ue();
    sps.frame_mbs_only_flag = in.flag();
    if (!sps.frame_mbs_only_flag) {
      sps.mb_adaptive_frame_field_flag = in.flag();
    }
    sps.direct_8x8_inference_flag = in.flag();
    sps.frame_cropping_flag =
      read_window(in, sps.frame_crop_left_offset, sps.frame_crop_right_offset, sps.frame_crop_top_offset, sps.frame_crop_bottom_offset);
    if (in.flag()) {
      sps.vui = read_vui(in);
    }
    if (!at_trailing_bits(in)) {
      return std::nullopt;
    }
    return sps;
  }

  // Writes values without range checks, so callers keep to the limits that parse_sps applies: a
  // max_num_ref_frames of 17 would be written but refused on reading back.
  std::vector<std::uint8_t> write_sps(const sps_t &sps) {
    bit_writer out;
    out.u(8, sps.profile_idc);
    out.u(8, sps.constraint_flags);
    out.u(8, sps.level_idc);
    out.ue(sps.seq_parameter_set_id);
    if (has_high_profile_fields(sps.profile_idc)) {
      out.ue(sps.chroma_format_idc);
      if (sps.chroma_format_idc == 3) {
        out.flag(sps.separate_colour_plane_flag);
      }
      out.ue(sps.bit_depth_luma_minus8);
      out.ue(sps.bit_depth_chroma_minus8);
      out.flag(sps.qpprime_y_zero_transform_bypass_flag);
      out.flag(sps.seq_scaling_matrix_present_flag);
      if (sps.seq_scaling_matrix_present_flag) {
        // Follows chroma_format_idc, so a record moved from 3 to 1 no longer writes lists 8 to 11.
        for (int i = 0; i < scaling_list_count(sps); ++i) {
          auto &list = sps.scaling_lists[i];
          out.flag(list.has_value());
          if (list) {
            for (auto delta : *list) {
              out.se(delta);
            }
          }
        }
      }
    }
    out.ue(sps.log2_max_frame_num_minus4);
    out.ue(sps.pic_order_cnt_type);
    if (sps.pic_order_cnt_type == 0) {
      out.ue(sps.log2_max_pic_order_cnt_lsb_minus4);
    }
    else if (sps.pic_order_cnt_type == 1) {
      out.flag(sps.delta_pic_order_always_zero_flag);
      out.se(sps.offset_for_non_ref_pic);
      out.se(sps.offset_for_top_to_bottom_field);
      out.ue(static_cast<std::uint32_t>(sps.offset_for_ref_frame.size()));
      for (auto offset : sps.offset_for_ref_frame) {
        out.se(offset);
      }
    }
    out.ue(sps.max_num_ref_frames);
    out.flag(sps.gaps_in_frame_num_value_allowed_flag);
    out.ue(sps.pic_width_in_mbs_minus1);
    out.ue(sps.pic_height_in_map_units_minus1);
    out.flag(sps.frame_mbs_only_flag);
    if (!sps.frame_mbs_only_flag) {
      out.flag(sps.mb_adaptive_frame_field_flag);
    }
    out.flag(sps.direct_8x8_inference_flag);
    write_window(out, sps.frame_cropping_flag, sps.frame_crop_left_offset, sps.frame_crop_right_offset, sps.frame_crop_top_offset,
                 sps.frame_crop_bottom_offset);
    out.flag(sps.vui.has_value());
    if (sps.vui) {
      write_vui(out, *sps.vui);
    }
    out.trailing_bits();

    // The header byte goes in front unescaped, matching payload_rbsp, which unescapes only what
    // follows it.
    std::vector<std::uint8_t> unit {sps.nal_header};
    auto escaped = escape_rbsp(out.bytes());
    unit.insert(unit.end(), escaped.begin(), escaped.end());
    return unit;
  }

  std::optional<pps_ids_t> parse_pps_ids(std::span<const std::uint8_t> unit) {
    if (h264_nal_type(unit) != h264_nal::pps) {
      return std::nullopt;
    }
    return read_pps_ids(payload_rbsp(unit), 255, 31);
  }

  std::optional<std::uint32_t> parse_slice_pps_id(std::span<const std::uint8_t> unit) {
    auto type = h264_nal_type(unit);
    if (type != h264_nal::slice && type != h264_nal::idr_slice) {
      return std::nullopt;
    }
    // Only the first bytes of a slice are needed; unescape a bounded prefix.
    auto rbsp = unescape_rbsp(unit.subspan(1, std::min<std::size_t>(unit.size() - 1, 32)));
    bit_reader in(rbsp);
    // Has to be read although it is dropped, because its length decides where the next field
    // starts. At most 65 bits here, 7 for slice_type and 17 for the id make 89 bits, or 12 bytes,
    // well within the prefix even with escape bytes in it.
    in.ue();  // first_mb_in_slice
    in.ue_max(9);  // slice_type
    auto pps_id = in.ue_max(255);
    if (!in.ok()) {
      return std::nullopt;
    }
    return pps_id;
  }

}  // namespace bitstream::h264
