/*
 * Writes parameter sets and slices field by field in the order of the standards' syntax, closes
 * and escapes each payload as a NAL unit, and joins the units into an Annex B stream. A field is
 * known only by its place, so adding, dropping or resizing one write shifts what a parser sees
 * after it. Flags that announce optional fields must therefore agree with the writes that follow.
 * One hevc_shape feeds both the VPS and the SPS, which keeps their sub-layer counts and profile
 * data equal.
 */
#pragma once
// Synthetic H.264 and HEVC access units for the parameter-set tests: small,
// but with the syntax that is easy to get wrong (inter-predicted reference
// picture sets, long-term references, HRD in the VUI, sub-layers, extension
// data, runs of zero bytes that need emulation prevention).

#include "video/bitstream/bit_writer.h"
#include "video/bitstream/h264_sps.h"
#include "video/bitstream/nal_units.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fixtures {

  using bytes = std::vector<std::uint8_t>;

  // Makes a NAL unit without a start code. The trailing bits go in first, so that the payload ends
  // on a byte and is escaped whole; this changes the caller's writer, which is then used up. The
  // header is not escaped, and its last byte must not be zero, or a run of zeros could cross into
  // the payload unseen.
  inline bytes unit(std::vector<std::uint8_t> header, bitstream::bit_writer &payload) {
    payload.trailing_bits();
    auto escaped = bitstream::escape_rbsp(payload.bytes());
    header.insert(header.end(), escaped.begin(), escaped.end());
    return header;
  }

  inline void append(bytes &stream, const bytes &unit) {
    auto start = bitstream::annexb_unit(unit);
    stream.insert(stream.end(), start.begin(), start.end());
  }

  // --- H.264 ---

  inline bitstream::h264::sps_t h264_sps(std::uint32_t max_num_ref_frames = 4) {
    bitstream::h264::sps_t sps;
    sps.profile_idc = 100;
    sps.level_idc = 40;
    sps.seq_parameter_set_id = 0;
    sps.chroma_format_idc = 1;
    sps.seq_scaling_matrix_present_flag = true;
    // The lists hold deltas, starting from 8. A first delta of 8 gives 16 and the zeros repeat it,
    // so this 4x4 list is flat 16. The -8 in list 6 brings the scale to 0 at once, which ends that
    // list after one entry.
    sps.scaling_lists[0] = std::vector<std::int32_t>(16, 0);
    (*sps.scaling_lists[0])[0] = 8;
    sps.scaling_lists[6] = std::vector<std::int32_t> {-8};  // use the default matrix
    sps.log2_max_frame_num_minus4 = 0;
    sps.pic_order_cnt_type = 1;
    sps.offset_for_non_ref_pic = -3;
    sps.offset_for_top_to_bottom_field = 2;
    sps.offset_for_ref_frame = {1, -2};
    sps.max_num_ref_frames = max_num_ref_frames;
    // (119 + 1) * 16 = 1920 wide and (67 + 1) * 16 = 1088 high. With 4:2:0 frames a crop step is 2
    // rows, so the bottom offset of 4 cuts 8 rows and leaves 1080.
    sps.pic_width_in_mbs_minus1 = 119;
    sps.pic_height_in_map_units_minus1 = 67;
    sps.frame_mbs_only_flag = true;
    sps.direct_8x8_inference_flag = true;
    sps.frame_cropping_flag = true;
    sps.frame_crop_bottom_offset = 4;
    bitstream::h264::vui_t vui;
    vui.aspect_ratio_info_present_flag = true;
    vui.aspect_ratio_idc = 255;
    vui.sar_width = 1;
    vui.sar_height = 1;
    vui.timing_info_present_flag = true;
    vui.num_units_in_tick = 1;  // 00 00 00 01: needs emulation prevention
    // H.264 counts two ticks to a frame, so 120 over 1 means 60 frames a second.
    vui.time_scale = 120;
    vui.fixed_frame_rate_flag = true;
    bitstream::h264::hrd_parameters_t hrd;
    hrd.bit_rate_scale = 4;
    hrd.cpb_size_scale = 6;
    hrd.cpb = {{9999, 4999, true}};
    hrd.initial_cpb_removal_delay_length_minus1 = 23;
    hrd.cpb_removal_delay_length_minus1 = 23;
    hrd.dpb_output_delay_length_minus1 = 23;
    hrd.time_offset_length = 24;
    vui.nal_hrd = hrd;
    vui.low_delay_hrd_flag = false;
    vui.pic_struct_present_flag = true;
    sps.vui = vui;
    return sps;
  }

  // Refers to SPS 0, as the slice below refers to PPS 0. An SPS given to h264_access_unit must
  // therefore keep the id 0.
  inline bytes h264_pps() {
    bitstream::bit_writer w;
    w.ue(0);  // pic_parameter_set_id
    w.ue(0);  // seq_parameter_set_id
    w.flag(true);  // entropy_coding_mode_flag, and a little more that is never read
    w.u(8, 0x5a);
    return unit({0x68}, w);
  }

  inline bytes h264_idr_slice() {
    bitstream::bit_writer w;
    w.ue(0);  // first_mb_in_slice
    w.ue(7);  // slice_type I
    w.ue(0);  // pic_parameter_set_id
    w.u(16, 0xbeef);
    return unit({0x65}, w);
  }

  // Parameter sets come before the slice that refers to them. write_sps already returns a whole
  // unit, so it does not pass through unit().
  inline bytes h264_access_unit(const bitstream::h264::sps_t &sps) {
    bytes au;
    append(au, bitstream::h264::write_sps(sps));
    append(au, h264_pps());
    append(au, h264_idr_slice());
    return au;
  }

  // --- HEVC ---

  struct hevc_shape {
    std::uint32_t max_sub_layers_minus1 = 1;
    std::uint32_t chroma_format_idc = 1;
    // Both sizes must be multiples of 8, the smallest coding block that hevc_sps writes.
    std::uint32_t width = 1920;
    std::uint32_t height = 1088;
    bool conformance_window = false;
    std::uint32_t conf_right = 0;
    std::uint32_t conf_bottom = 0;
    bool vui = true;
    bool progressive = false;
    // The VUI's HRD with sub-picture parameters, for NAL and VCL alike.
    bool sub_picture_hrd = false;
  };

  inline void profile_tier_level(bitstream::bit_writer &w, const hevc_shape &shape) {
    w.u(2, 0);
    w.u(1, 0);
    w.u(5, 1);  // Main
    // Compatibility flags 1 and 2 are set, counted from the top bit. Four source flags and 32 + 11
    // + 1 more bits then fill the 48 bits before the level.
    w.u(32, 0x60000000);
    w.flag(shape.progressive);
    w.flag(false);  // interlaced
    w.flag(false);  // non-packed
    w.flag(true);  // frame only
    w.u(32, 0);
    w.u(11, 0);
    w.u(1, 0);
    w.u(8, 120);
    for (std::uint32_t i = 0; i < shape.max_sub_layers_minus1; ++i) {
      w.flag(false);  // sub_layer_profile_present_flag
      w.flag(true);  // sub_layer_level_present_flag
    }
    if (shape.max_sub_layers_minus1 > 0) {
      // Two reserved bits stand in for each sub-layer not in use, up to eight. With one entry
      // above, that is 2 + 14 = 16 bits; with none, the syntax has no padding.
      w.u(static_cast<int>(2 * (8 - shape.max_sub_layers_minus1)), 0);
    }
    for (std::uint32_t i = 0; i < shape.max_sub_layers_minus1; ++i) {
      w.u(8, 90);
    }
  }

  // The default timing of 1 and 60 differs from the 1 and 30 in the SPS's VUI, so a parsed rate
  // shows which of the two it came from.
  inline bytes hevc_vps(const hevc_shape &shape, std::uint32_t units_in_tick = 1, std::uint32_t time_scale = 60) {
    bitstream::bit_writer w;
    w.u(4, 0);
    w.u(2, 3);
    w.u(6, 0);
    w.u(3, shape.max_sub_layers_minus1);
    w.flag(true);
    w.u(16, 0xffff);
    profile_tier_level(w, shape);
    w.flag(true);  // vps_sub_layer_ordering_info_present_flag
    for (std::uint32_t i = 0; i <= shape.max_sub_layers_minus1; ++i) {
      w.ue(1);
      w.ue(0);
      w.ue(0);
    }
    w.u(6, 0);  // vps_max_layer_id
    w.ue(0);  // vps_num_layer_sets_minus1
    w.flag(true);  // vps_timing_info_present_flag
    w.u(32, units_in_tick);
    w.u(32, time_scale);
    w.flag(true);  // vps_poc_proportional_to_timing_flag
    w.ue(0);
    w.ue(0);  // vps_num_hrd_parameters
    w.flag(false);  // vps_extension_flag
    return unit({0x40, 0x01}, w);
  }

  inline void hevc_hrd(bitstream::bit_writer &w, std::uint32_t max_sub_layers_minus1, bool sub_pic = false) {
    w.flag(true);  // nal
    w.flag(sub_pic);  // vcl
    w.flag(sub_pic);  // sub_pic_hrd_params_present_flag
    if (sub_pic) {
      w.u(8, 90);  // tick_divisor_minus2
      w.u(5, 7);  // du_cpb_removal_delay_increment_length_minus1
      w.flag(true);  // sub_pic_cpb_params_in_pic_timing_sei_flag
      w.u(5, 9);  // dpb_output_delay_du_length_minus1
    }
    w.u(4, 3);
    w.u(4, 5);
    if (sub_pic) {
      w.u(4, 6);  // cpb_size_du_scale
    }
    w.u(5, 23);
    w.u(5, 23);
    w.u(5, 23);
    for (std::uint32_t i = 0; i <= max_sub_layers_minus1; ++i) {
      // Sub-layer 0 has a fixed rate, which implies the within-CVS flag, so its duration follows
      // directly. Higher sub-layers write both that flag and the low-delay flag as false. In
      // either case the CPB count comes next.
      bool general = i == 0;
      w.flag(general);  // fixed_pic_rate_general_flag
      if (!general) {
        w.flag(false);  // fixed_pic_rate_within_cvs_flag
        w.flag(false);  // low_delay_hrd_flag
      }
      else {
        w.ue(0);  // elemental_duration_in_tc_minus1
      }
      // Means two entries, so it must match the bound of the loop over c. With sub_pic the entries
      // are written twice, for NAL and then VCL.
      w.ue(1);  // cpb_cnt_minus1
      for (int hrd = 0; hrd < (sub_pic ? 2 : 1); ++hrd) {
        for (int c = 0; c < 2; ++c) {
          w.ue(1000 + c);
          w.ue(2000 + c);
          if (sub_pic) {
            w.ue(300 + c);  // cpb_size_du_value_minus1
            w.ue(400 + c);  // bit_rate_du_value_minus1
          }
          w.flag(c == 0);
        }
      }
    }
  }

  inline bytes hevc_sps(const hevc_shape &shape) {
    bitstream::bit_writer w;
    w.u(4, 0);
    w.u(3, shape.max_sub_layers_minus1);
    w.flag(true);
    profile_tier_level(w, shape);
    w.ue(0);  // sps_seq_parameter_set_id
    w.ue(shape.chroma_format_idc);
    if (shape.chroma_format_idc == 3) {
      w.flag(false);
    }
    w.ue(shape.width);
    w.ue(shape.height);
    w.flag(shape.conformance_window);
    if (shape.conformance_window) {
      w.ue(0);
      // Offsets count chroma units: in 4:2:0 a bottom offset of 4 removes 8 luma rows, 1088 to
      // 1080.
      w.ue(shape.conf_right);
      w.ue(0);
      w.ue(shape.conf_bottom);
    }
    w.ue(0);
    w.ue(0);
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4: lsb fields are 8 bits
    w.flag(false);  // only the highest sub-layer's ordering info
    w.ue(1);
    w.ue(0);
    w.ue(0);
    // Coding blocks run from 8 to 32 and transform blocks from 4 to 32; the last two values are
    // the transform depths for inter and intra.
    for (auto v : {0u, 2u, 0u, 3u, 1u, 1u}) {
      w.ue(v);
    }
    w.flag(true);  // scaling_list_enabled_flag
    w.flag(true);  // sps_scaling_list_data_present_flag
    for (int size_id = 0; size_id < 4; ++size_id) {
      // The largest size has matrices 0 and 3 alone, hence the step of 3. Matrix 0 is sent in full
      // and the others copy the one before; at the largest size a delta of 1 counts as three, so 3
      // copies 0.
      for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
        bool explicit_list = matrix_id == 0;
        w.flag(explicit_list);
        if (!explicit_list) {
          w.ue(matrix_id > 0 ? 1 : 0);
          continue;
        }
        int coefficients = std::min(64, 1 << (4 + (size_id << 1)));
        // The two larger sizes send a DC value less 8, so 3 means 11. The first delta then starts
        // from it: 11 + 8 = 19, against 8 + 8 = 16 for the smaller sizes. Larger lists still hold
        // just 64 coefficients.
        if (size_id > 1) {
          w.se(3);
        }
        for (int i = 0; i < coefficients; ++i) {
          w.se(i == 0 ? 8 : 0);
        }
      }
    }
    w.flag(false);  // amp
    w.flag(true);  // sao
    w.flag(true);  // pcm_enabled_flag
    w.u(4, 7);
    w.u(4, 7);
    w.ue(0);
    w.ue(1);
    w.flag(false);
    w.ue(2);  // num_short_term_ref_pic_sets
    w.ue(1);  // set 0: one negative picture
    w.ue(0);
    w.ue(0);
    w.flag(true);
    // Set 0 holds picture -1. The sign flag and the 0 below give a shift of -1, so j = 0 turns -1
    // into -2, used, and j = 1 stands for the shift itself, -1, kept but not used. There is one
    // more j than set 0 has pictures.
    w.flag(true);  // set 1: predicted from set 0
    w.flag(true);
    w.ue(0);
    w.flag(true);  // j = 0: used
    w.flag(false);  // j = 1: not used ...
    w.flag(true);  // ... but kept as a delta
    w.flag(true);  // long_term_ref_pics_present_flag
    w.ue(1);
    // The width is the 4 + 4 bits set by log2_max_pic_order_cnt_lsb_minus4 above; the two have to
    // change together.
    w.u(8, 5);
    w.flag(true);
    w.flag(true);  // sps_temporal_mvp_enabled_flag
    w.flag(true);  // strong_intra_smoothing_enabled_flag
    w.flag(shape.vui);
    if (shape.vui) {
      w.flag(false);  // aspect ratio
      w.flag(false);  // overscan
      w.flag(true);  // video signal type
      w.u(3, 5);
      w.flag(false);
      w.flag(true);
      w.u(8, 6);
      w.u(8, 6);
      w.u(8, 6);
      w.flag(false);  // chroma loc
      w.flag(false);
      w.flag(false);
      w.flag(false);
      w.flag(true);  // default display window
      // Left, right, top and bottom differ, so a swapped pair would show.
      w.ue(1);
      w.ue(2);
      w.ue(3);
      w.ue(4);
      w.flag(true);  // vui timing
      w.u(32, 1);
      w.u(32, 30);
      w.flag(false);
      w.flag(true);  // vui_hrd_parameters_present_flag
      hevc_hrd(w, shape.max_sub_layers_minus1, shape.sub_picture_hrd);
      w.flag(true);  // bitstream restriction
      w.flag(false);
      w.flag(false);
      w.flag(false);
      w.ue(0);
      w.ue(2);
      w.ue(1);
      w.ue(15);
      w.ue(15);
    }
    w.flag(true);  // sps_extension_present_flag
    w.u(4, 0);  // range, multilayer, 3d, scc extension flags
    w.u(4, 1);  // sps_extension_4bits: extension data follows
    // These bits run up to the trailing bits with no length given, so a parser finds their end
    // from the stop bit. The last of them is 0, which must not be taken for padding.
    w.u(5, 0b10110);  // sps_extension_data_flag bits
    return unit({0x42, 0x01}, w);
  }

  inline bytes hevc_pps() {
    bitstream::bit_writer w;
    w.ue(0);
    w.ue(0);
    w.u(12, 0xabc);
    return unit({0x44, 0x01}, w);
  }

  inline bytes hevc_idr_slice() {
    bitstream::bit_writer w;
    w.flag(true);  // first_slice_segment_in_pic_flag
    w.flag(false);  // no_output_of_prior_pics_flag
    w.ue(0);  // slice_pic_parameter_set_id
    w.u(16, 0x1234);
    return unit({0x26, 0x01}, w);  // IDR_W_RADL
  }

  inline bytes hevc_access_unit(const hevc_shape &shape) {
    bytes au;
    append(au, hevc_vps(shape));
    append(au, hevc_sps(shape));
    append(au, hevc_pps());
    append(au, hevc_idr_slice());
    return au;
  }

}  // namespace fixtures
