/*
 * Parses HEVC VPS and SPS units into records that pair some decoded fields with the unescaped RBSP
 * and bit positions in it, the layout. The parsers step over syntax they do not keep and note
 * where the rewritable parts lie. The writers splice: they copy untouched ranges from layout.rbsp,
 * put newly coded fields between them, and let finish_unit add the tail, escaping and header.
 * Because skipped syntax decides where later fields start, a skip function must consume exactly
 * the bits of its structure. PPS and slice units are read only for their identifiers, from a short
 * prefix.
 */
#include "hevc_parameter_sets.h"

#include "bit_reader.h"
#include "bit_writer.h"
#include "nal_units.h"

#include <algorithm>

namespace bitstream::hevc {

  namespace {
    // Bits ahead of general_progressive_source_flag: profile space 2, tier flag 1, profile idc 5
    // and compatibility flags 32, so 40.
    constexpr std::size_t progressive_flag_in_ptl = 2 + 1 + 5 + 32;

    // profile_tier_level(1, max_sub_layers_minus1); returns the position of
    // general_progressive_source_flag.
    std::size_t skip_profile_tier_level(bit_reader &in, std::uint32_t max_sub_layers_minus1) {
      // The structure starts at bit 8 of an SPS and bit 32 of a VPS, so the returned position is
      // 48 or 72.
      auto start = in.position();
      in.skip(96);  // general profile, tier, compatibility, constraint flags and level
      // The flags of all sub-layers come before the data of the first one, so they have to be
      // collected before anything is skipped.
      std::array<bool, 8> profile_present {}, level_present {};
      for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = in.flag();
        level_present[i] = in.flag();
      }
      if (max_sub_layers_minus1 > 0) {
        // Padding fills the flags up to 16 bits whenever there are sub-layers: two of them take 4
        // flag bits and 12 bits of padding.
        in.skip(2 * (8 - max_sub_layers_minus1));
      }
      for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) {
          // A sub-layer's profile part is laid out like the general one without its level byte: 96
          // - 8 = 88 bits.
          in.skip(88);
        }
        if (level_present[i]) {
          in.skip(8);
        }
      }
      return start + progressive_flag_in_ptl;
    }

    // The sub-layer ordering info of a VPS or SPS: three ue(v) for the highest
    // sub-layer, or for each when sub_layer_ordering_info_present_flag is set.
    void skip_sub_layer_ordering_info(bit_reader &in, std::uint32_t max_sub_layers_minus1) {
      bool ordering_for_all = in.flag();
      // With max_sub_layers_minus1 = 2, a set flag gives rounds 0, 1 and 2 and nine values; a
      // clear one gives round 2 alone and three values.
      for (auto i = ordering_for_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1 && in.ok(); ++i) {
        in.ue();
        in.ue();
        in.ue();
      }
    }

    // The timing info after its present flag, coded alike in the VPS and the VUI.
    void read_timing_info(bit_reader &in, std::uint32_t &num_units_in_tick, std::uint32_t &time_scale, bool &poc_proportional_to_timing_flag,
                          std::uint32_t &num_ticks_poc_diff_one_minus1) {
      num_units_in_tick = in.u(32);
      time_scale = in.u(32);
      poc_proportional_to_timing_flag = in.flag();
      if (poc_proportional_to_timing_flag) {
        num_ticks_poc_diff_one_minus1 = in.ue();
      }
    }

    // Position 0 is the top bit of byte 0; position 48 gives byte 6 with a shift of 7. The index
    // is not checked, so both parsers call this only after the reader has passed the position
    // without failing.
    bool bit_at(std::span<const std::uint8_t> data, std::size_t position) {
      return (data[position >> 3] >> (7 - (position & 7))) & 1;
    }

    void skip_scaling_list_data(bit_reader &in) {
      for (int size_id = 0; size_id < 4 && in.ok(); ++size_id) {
        // The 32x32 size codes only matrices 0 and 3, hence its step of 3.
        for (int matrix_id = 0; matrix_id < 6 && in.ok(); matrix_id += size_id == 3 ? 3 : 1) {
          if (!in.flag()) {
            in.ue_max(static_cast<std::uint32_t>(matrix_id));  // scaling_list_pred_matrix_id_delta
            continue;
          }
          // Gives 16 for 4x4 and 64 for 8x8. For 16x16 and 32x32 the shift yields 256 and 1024,
          // but these are coded as an 8x8 grid of 64 values plus the separate DC value read below.
          auto coefficients = std::min(64, 1 << (4 + (size_id << 1)));
          if (size_id > 1) {
            in.se();  // scaling_list_dc_coef_minus8
          }
          for (int i = 0; i < coefficients && in.ok(); ++i) {
            in.se();
          }
        }
      }
    }

    // st_ref_pic_set(index) inside an SPS; num_delta_pocs holds the counts of the sets before.
    void skip_short_term_ref_pic_set(bit_reader &in, std::uint32_t index, std::vector<std::uint32_t> &num_delta_pocs) {
      // The first set has no earlier one to be predicted from, so its flag is not coded and must
      // not be read.
      bool inter = index != 0 && in.flag();
      if (inter) {
        in.flag();  // delta_rps_sign
        in.ue_max(32767);  // abs_delta_rps_minus1
        // Inside an SPS the reference is the set directly before this one. It exists because both
        // ways out of this function append exactly one count.
        auto reference = num_delta_pocs[index - 1];
        std::uint32_t count = 0;
        for (std::uint32_t j = 0; j <= reference && in.ok(); ++j) {
          bool used = in.flag();
          // The second flag is coded only when the first is 0, which the short circuit reproduces.
          // A reference count of 2 gives three rounds; the bits 1, then 0 1, then 0 0 yield a
          // count of 2.
          bool use_delta = used || in.flag();
          count += use_delta ? 1 : 0;
        }
        num_delta_pocs.push_back(count);
        return;
      }
      auto negative = in.ue_max(16);
      auto positive = in.ue_max(16);
      for (std::uint32_t i = 0; i < negative + positive && in.ok(); ++i) {
        in.ue_max(32767);
        in.flag();
      }
      num_delta_pocs.push_back(negative + positive);
    }

    // Walks the structure only to find its end, which read_vui uses to copy it as raw bits. The
    // order of the conditions is that of the syntax; one wrong length here would misplace the rest
    // of the VUI and the start of the SPS extension flags.
    void skip_hrd_parameters(bit_reader &in, std::uint32_t max_sub_layers_minus1) {
      bool nal = in.flag();
      bool vcl = in.flag();
      bool sub_pic = false;
      if (nal || vcl) {
        sub_pic = in.flag();
        if (sub_pic) {
          in.skip(8 + 5 + 1 + 5);
        }
        in.skip(8);  // bit_rate_scale, cpb_size_scale
        // cpb_size_du_scale, coded only with sub-picture parameters.
        if (sub_pic) {
          in.skip(4);
        }
        // Three delay lengths of 5 bits each.
        in.skip(15);
      }
      for (std::uint32_t i = 0; i <= max_sub_layers_minus1 && in.ok(); ++i) {
        bool fixed_general = in.flag();
        // A rate that is fixed in general is also fixed within the sequence, so the second flag is
        // coded only when the first is 0.
        bool fixed_within_cvs = fixed_general || in.flag();
        bool low_delay = false;
        if (fixed_within_cvs) {
          in.ue_max(2047);
        }
        else {
          low_delay = in.flag();
        }
        // A low-delay sub-layer codes no count and has one CPB. Otherwise the coded value is one
        // less than the count, so 0 also means one.
        std::uint32_t cpb_count = 1;
        if (!low_delay) {
          cpb_count = in.ue_max(31) + 1;
        }
        // The whole structure is kept as its bits: the values are only read past.
        if (nal) {
          read_cpb_specs(in, cpb_count, sub_pic);
        }
        if (vcl) {
          read_cpb_specs(in, cpb_count, sub_pic);
        }
      }
    }

    // The copy starts at bit 0 of its own buffer whatever begin was, so it can later be inserted
    // at any bit offset. The range excludes end: 100 to 113 is 13 bits, and the stored length
    // keeps write_vui from writing the unused bits of the second byte.
    raw_bits copy_range(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end) {
      bit_writer out;
      out.copy_bits(data, begin, end);
      return {out.take(), end - begin};
    }

    vui_t read_vui(bit_reader &in, std::uint32_t max_sub_layers_minus1) {
      vui_t vui;
      read_vui_common(in, vui);
      vui.neutral_chroma_indication_flag = in.flag();
      vui.field_seq_flag = in.flag();
      vui.frame_field_info_present_flag = in.flag();
      vui.default_display_window_flag = read_window(in, vui.def_disp_win_left_offset, vui.def_disp_win_right_offset, vui.def_disp_win_top_offset,
                                                    vui.def_disp_win_bottom_offset);
      vui.vui_timing_info_present_flag = in.flag();
      if (vui.vui_timing_info_present_flag) {
        read_timing_info(in, vui.vui_num_units_in_tick, vui.vui_time_scale, vui.vui_poc_proportional_to_timing_flag,
                         vui.vui_num_ticks_poc_diff_one_minus1);
        // This flag lies inside the timing info, and a filled hrd_parameters stands for it. The
        // HRD does not code its number of sub-layers, which is why the caller passes in the value
        // from the SPS.
        if (in.flag()) {
          auto begin = in.position();
          skip_hrd_parameters(in, max_sub_layers_minus1);
          vui.hrd_parameters = copy_range(in.data(), begin, in.position());
        }
      }
      vui.bitstream_restriction_flag = in.flag();
      if (vui.bitstream_restriction_flag) {
        vui.tiles_fixed_structure_flag = in.flag();
        vui.motion_vectors_over_pic_boundaries_flag = in.flag();
        vui.restricted_ref_pic_lists_flag = in.flag();
        vui.min_spatial_segmentation_idc = in.ue_max(4095);
        read_coding_limits(in, 16, vui.max_bytes_per_pic_denom, vui.max_bits_per_min_cu_denom, vui.log2_max_mv_length_horizontal,
                           vui.log2_max_mv_length_vertical);
      }
      return vui;
    }

    // Has to emit the fields in the order read_vui takes them. Values behind a clear present flag
    // are not written.
    void write_vui(bit_writer &out, const vui_t &vui) {
      write_vui_common(out, vui);
      out.flag(vui.neutral_chroma_indication_flag);
      out.flag(vui.field_seq_flag);
      out.flag(vui.frame_field_info_present_flag);
      write_window(out, vui.default_display_window_flag, vui.def_disp_win_left_offset, vui.def_disp_win_right_offset, vui.def_disp_win_top_offset,
                   vui.def_disp_win_bottom_offset);
      out.flag(vui.vui_timing_info_present_flag);
      if (vui.vui_timing_info_present_flag) {
        out.u(32, vui.vui_num_units_in_tick);
        out.u(32, vui.vui_time_scale);
        out.flag(vui.vui_poc_proportional_to_timing_flag);
        if (vui.vui_poc_proportional_to_timing_flag) {
          out.ue(vui.vui_num_ticks_poc_diff_one_minus1);
        }
        // Clearing vui_timing_info_present_flag drops the HRD from the output as well, even when
        // hrd_parameters is filled.
        out.flag(vui.hrd_parameters.has_value());
        if (vui.hrd_parameters) {
          out.copy_bits(vui.hrd_parameters->data, 0, vui.hrd_parameters->bits);
        }
      }
      out.flag(vui.bitstream_restriction_flag);
      if (vui.bitstream_restriction_flag) {
        out.flag(vui.tiles_fixed_structure_flag);
        out.flag(vui.motion_vectors_over_pic_boundaries_flag);
        out.flag(vui.restricted_ref_pic_lists_flag);
        out.ue(vui.min_spatial_segmentation_idc);
        write_coding_limits(out, vui.max_bytes_per_pic_denom, vui.max_bits_per_min_cu_denom, vui.log2_max_mv_length_horizontal,
                            vui.log2_max_mv_length_vertical);
      }
    }

    // Splits off the two-byte NAL header and unescapes the payload.
    bool start_layout(std::span<const std::uint8_t> unit, layout_t &layout) {
      // Two header bytes and at least one byte of payload.
      if (unit.size() < 3) {
        return false;
      }
      layout.header = {unit[0], unit[1]};
      layout.rbsp = unescape_rbsp(unit.subspan(2));
      return true;
    }

    bool finish_layout(bit_reader &in, layout_t &layout) {
      if (!in.ok()) {
        return false;
      }
      // Both units end with extension flags that are copied, so the stop bit lies beyond.
      layout.stop_bit = in.stop_bit_position();
      // Equality would mean that the unit ends before its first extension flag, so it is refused.
      return in.ok() && layout.stop_bit > in.position();
    }

    // Shared end of both writers, which must already have written everything up to vui_end. The
    // copy stops short of the old stop bit and trailing_bits() adds a new one, since a rewritten
    // window or VUI can change the length and with it the alignment.
    std::vector<std::uint8_t> finish_unit(const layout_t &layout, bit_writer &out) {
      out.copy_bits(layout.rbsp, layout.vui_end, layout.stop_bit);
      out.trailing_bits();
      std::vector<std::uint8_t> unit(layout.header.begin(), layout.header.end());
      auto escaped = escape_rbsp(out.bytes());
      unit.insert(unit.end(), escaped.begin(), escaped.end());
      return unit;
    }
  }  // namespace

  std::optional<chroma_subsampling_t> chroma_subsampling(std::uint32_t chroma_format_idc, bool separate_colour_plane_flag) {
    // Separately coded planes are each treated as monochrome, so this test comes first and
    // overrides the format.
    if (separate_colour_plane_flag || chroma_format_idc == 0 || chroma_format_idc == 3) {
      return chroma_subsampling_t {1, 1};
    }
    if (chroma_format_idc == 1) {
      // Window offsets count in these units: cropping 1088 lines to 1080 in 4:2:0 takes a bottom
      // offset of 4, as 4 * 2 = 8 lines.
      return chroma_subsampling_t {2, 2};
    }
    if (chroma_format_idc == 2) {
      // 4:2:2 halves the chroma width but keeps its height.
      return chroma_subsampling_t {2, 1};
    }
    return std::nullopt;
  }

  std::optional<vps_t> parse_vps(std::span<const std::uint8_t> unit) {
    vps_t vps;
    if (hevc_nal_type(unit) != hevc_nal::vps || !start_layout(unit, vps.layout)) {
      return std::nullopt;
    }
    auto &layout = vps.layout;
    bit_reader in(layout.rbsp);
    vps.vps_id = in.u(4);
    in.skip(2);  // vps_base_layer_internal_flag, vps_base_layer_available_flag
    in.skip(6);  // vps_max_layers_minus1
    vps.max_sub_layers_minus1 = in.u(3);
    in.skip(1 + 16);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
    // Three bits can hold 7, but the standard allows at most 6, that is seven sub-layers. Checked
    // before the value steers the skips below.
    if (vps.max_sub_layers_minus1 > 6) {
      return std::nullopt;
    }
    layout.progressive_flag = skip_profile_tier_level(in, vps.max_sub_layers_minus1);
    skip_sub_layer_ordering_info(in, vps.max_sub_layers_minus1);
    auto max_layer_id = in.u(6);
    auto layer_sets_minus1 = in.ue_max(1023);
    // One flag per layer id for each layer set after the first, which is not coded. Two further
    // sets with a max_layer_id of 3 take 2 * 4 = 8 bits.
    in.skip(static_cast<std::size_t>(layer_sets_minus1) * (max_layer_id + 1));
    vps.timing_info_present_flag = in.flag();
    if (vps.timing_info_present_flag) {
      read_timing_info(in, vps.num_units_in_tick, vps.time_scale, vps.poc_proportional_to_timing_flag, vps.num_ticks_poc_diff_one_minus1);
    }
    // Comes before bit_at, which indexes the payload directly.
    if (!in.ok()) {
      return std::nullopt;
    }
    vps.general_progressive_source_flag = bit_at(layout.rbsp, layout.progressive_flag);
    // Nothing after this point is rewritten: the rest is copied as it is.
    layout.conformance_begin = layout.conformance_end = layout.vui_begin = layout.vui_end = in.position();
    if (!finish_layout(in, layout)) {
      return std::nullopt;
    }
    return vps;
  }

  std::optional<sps_t> parse_sps(std::span<const std::uint8_t> unit) {
    sps_t sps;
    if (hevc_nal_type(unit) != hevc_nal::sps || !start_layout(unit, sps.layout)) {
      return std::nullopt;
    }
    auto &layout = sps.layout;
    bit_reader in(layout.rbsp);
    sps.vps_id = in.u(4);
    sps.max_sub_layers_minus1 = in.u(3);
    in.skip(1);  // sps_temporal_id_nesting_flag
    if (sps.max_sub_layers_minus1 > 6) {
      return std::nullopt;
    }
    layout.progressive_flag = skip_profile_tier_level(in, sps.max_sub_layers_minus1);
    sps.sps_id = in.ue_max(15);
    sps.chroma_format_idc = in.ue_max(3);
    if (sps.chroma_format_idc == 3) {
      sps.separate_colour_plane_flag = in.flag();
    }
    sps.pic_width_in_luma_samples = in.ue();
    sps.pic_height_in_luma_samples = in.ue();
    // Taken before the window's present flag, so the range replaced by write_sps includes that
    // flag and a window can be added or removed.
    layout.conformance_begin = in.position();
    sps.conformance_window_flag =
      read_window(in, sps.conf_win_left_offset, sps.conf_win_right_offset, sps.conf_win_top_offset, sps.conf_win_bottom_offset);
    layout.conformance_end = in.position();
    in.ue_max(8);  // bit_depth_luma_minus8
    in.ue_max(8);  // bit_depth_chroma_minus8
    // Kept because it sets the width of the long-term picture entries further down.
    auto log2_max_poc_lsb = in.ue_max(12) + 4;
    skip_sub_layer_ordering_info(in, sps.max_sub_layers_minus1);
    for (int i = 0; i < 6; ++i) {
      in.ue();  // coding and transform block sizes, transform hierarchy depths
    }
    // The second flag is coded only when the first is set. Enabled lists without data mean the
    // default lists, so there is nothing to skip then.
    if (in.flag() && in.flag()) {  // scaling_list_enabled_flag, sps_scaling_list_data_present_flag
      skip_scaling_list_data(in);
    }
    in.skip(2);  // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (in.flag()) {  // pcm_enabled_flag
      // Two 4-bit PCM sample depths; the two ue(v) after them give the block sizes, and the last
      // bit is the loop filter flag.
      in.skip(8);
      in.ue();
      in.ue();
      in.skip(1);
    }
    auto short_term_sets = in.ue_max(64);
    std::vector<std::uint32_t> num_delta_pocs;
    // Each set may be predicted from the one before, so the sets have to be walked in order with
    // their counts collected.
    for (std::uint32_t i = 0; i < short_term_sets && in.ok(); ++i) {
      skip_short_term_ref_pic_set(in, i, num_delta_pocs);
    }
    if (in.flag()) {  // long_term_ref_pics_present_flag
      auto long_term = in.ue_max(32);
      for (std::uint32_t i = 0; i < long_term && in.ok(); ++i) {
        // A picture order count of log2_max_poc_lsb bits and a used flag: a coded 4 above makes 8,
        // so 9 bits per entry.
        in.skip(log2_max_poc_lsb + 1);
      }
    }
    in.skip(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    // Points at the VUI present flag itself. Without a VUI the range up to vui_end is that single
    // bit, which write_sps replaces by a newly written flag.
    layout.vui_begin = in.position();
    if (in.flag()) {
      sps.vui = read_vui(in, sps.max_sub_layers_minus1);
    }
    layout.vui_end = in.position();
    if (!finish_layout(in, layout)) {
      return std::nullopt;
    }
    sps.general_progressive_source_flag = bit_at(layout.rbsp, layout.progressive_flag);
    return sps;
  }

  // Only general_progressive_source_flag is taken from the record. The identifiers and timing
  // fields are there for reading; changes to them do not reach the output, which copies their old
  // bits.
  std::vector<std::uint8_t> write_vps(const vps_t &vps) {
    auto &layout = vps.layout;
    bit_writer out;
    out.copy_bits(layout.rbsp, 0, layout.progressive_flag);
    out.flag(vps.general_progressive_source_flag);
    // A VPS has no VUI: vui_end is where parse_vps stopped reading, and finish_unit copies on from
    // there.
    out.copy_bits(layout.rbsp, layout.progressive_flag + 1, layout.vui_end);
    return finish_unit(layout, out);
  }

  // Takes the progressive flag, the conformance window and the VUI from the record and the rest
  // from layout.rbsp. A new picture size or sps_id set in the record is not written. The layout
  // must be the one parse_sps filled, as its positions hold only for that payload.
  std::vector<std::uint8_t> write_sps(const sps_t &sps) {
    auto &layout = sps.layout;
    bit_writer out;
    out.copy_bits(layout.rbsp, 0, layout.progressive_flag);
    out.flag(sps.general_progressive_source_flag);
    out.copy_bits(layout.rbsp, layout.progressive_flag + 1, layout.conformance_begin);
    write_window(out, sps.conformance_window_flag, sps.conf_win_left_offset, sps.conf_win_right_offset, sps.conf_win_top_offset,
                 sps.conf_win_bottom_offset);
    out.copy_bits(layout.rbsp, layout.conformance_end, layout.vui_begin);
    // Written from the optional, so filling or resetting sps.vui adds or removes the whole VUI;
    // the old one is never copied.
    out.flag(sps.vui.has_value());
    if (sps.vui) {
      write_vui(out, *sps.vui);
    }
    return finish_unit(layout, out);
  }

  std::optional<pps_ids_t> parse_pps_ids(std::span<const std::uint8_t> unit) {
    if (hevc_nal_type(unit) != hevc_nal::pps || unit.size() < 3) {
      return std::nullopt;
    }
    // The largest ids, 63 and 15, take 13 and 9 bits, so 16 bytes are ample. The unescaped
    // temporary lives until read_pps_ids returns.
    return read_pps_ids(unescape_rbsp(unit.subspan(2, std::min<std::size_t>(unit.size() - 2, 16))), 63, 15);
  }

  std::optional<std::uint32_t> parse_slice_pps_id(std::span<const std::uint8_t> unit) {
    auto type = hevc_nal_type(unit);
    // Accepts the VCL range only; the size test ensures a byte after the two-byte header.
    if (type < 0 || type > hevc_nal::last_vcl || unit.size() < 3) {
      return std::nullopt;
    }
    auto rbsp = unescape_rbsp(unit.subspan(2, std::min<std::size_t>(unit.size() - 2, 16)));
    bit_reader in(rbsp);
    in.flag();  // first_slice_segment_in_pic_flag
    // Slices of random access pictures carry one more flag ahead of the id. Missing it would shift
    // the id by a bit.
    if (type >= hevc_nal::first_irap && type <= hevc_nal::last_irap) {
      in.flag();  // no_output_of_prior_pics_flag
    }
    auto pps_id = in.ue_max(63);
    if (!in.ok()) {
      return std::nullopt;
    }
    return pps_id;
  }

}  // namespace bitstream::hevc
