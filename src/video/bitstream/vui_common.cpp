/*
 * Reads and writes the leading VUI fields that both codecs share, and fills in the colour
 * description for rewritten parameter sets. The reader and writer walk the same fields in the same
 * order and under the same conditions, so a change to one must be matched in the other or every
 * later VUI field shifts.
 */
#include "vui_common.h"

namespace bitstream {

  namespace {
    // aspect_ratio_idc of an explicit sample aspect ratio.
    constexpr std::uint8_t extended_sar = 255;
  }  // namespace

  // Sets both present flags, because the writer emits the three code points only when the two are
  // true. Each code point must fit in 8 bits; the aspect ratio, overscan and chroma location
  // fields are left as they were.
  void vui_common_t::describe_colour(int primaries, int transfer, int matrix, bool full_range) {
    video_signal_type_present_flag = true;
    video_format = 5;  // unspecified
    video_full_range_flag = full_range;
    colour_description_present_flag = true;
    colour_primaries = static_cast<std::uint8_t>(primaries);
    transfer_characteristics = static_cast<std::uint8_t>(transfer);
    matrix_coefficients = static_cast<std::uint8_t>(matrix);
  }

  // Fields whose present flag is 0 are not assigned and keep what the record held, so pass a fresh
  // record to get the defaults.
  void read_vui_common(bit_reader &in, vui_common_t &vui) {
    vui.aspect_ratio_info_present_flag = in.flag();
    if (vui.aspect_ratio_info_present_flag) {
      vui.aspect_ratio_idc = static_cast<std::uint8_t>(in.u(8));
      if (vui.aspect_ratio_idc == extended_sar) {
        vui.sar_width = static_cast<std::uint16_t>(in.u(16));
        vui.sar_height = static_cast<std::uint16_t>(in.u(16));
      }
    }
    vui.overscan_info_present_flag = in.flag();
    if (vui.overscan_info_present_flag) {
      vui.overscan_appropriate_flag = in.flag();
    }
    vui.video_signal_type_present_flag = in.flag();
    if (vui.video_signal_type_present_flag) {
      vui.video_format = static_cast<std::uint8_t>(in.u(3));
      vui.video_full_range_flag = in.flag();
      vui.colour_description_present_flag = in.flag();
      if (vui.colour_description_present_flag) {
        vui.colour_primaries = static_cast<std::uint8_t>(in.u(8));
        vui.transfer_characteristics = static_cast<std::uint8_t>(in.u(8));
        vui.matrix_coefficients = static_cast<std::uint8_t>(in.u(8));
      }
    }
    vui.chroma_loc_info_present_flag = in.flag();
    if (vui.chroma_loc_info_present_flag) {
      // Chroma sample location types run from 0 to 5, hence the limit.
      vui.chroma_sample_loc_type_top_field = in.ue_max(5);
      vui.chroma_sample_loc_type_bottom_field = in.ue_max(5);
    }
  }

  // A default record takes four bits, one per absent group. After describe_colour it takes 33: the
  // four flags, 3 for the format, 2 more flags and 24 for the code points.
  void write_vui_common(bit_writer &out, const vui_common_t &vui) {
    out.flag(vui.aspect_ratio_info_present_flag);
    if (vui.aspect_ratio_info_present_flag) {
      out.u(8, vui.aspect_ratio_idc);
      // The explicit width and height exist in the bitstream only for this idc; for others
      // sar_width and sar_height are not written.
      if (vui.aspect_ratio_idc == extended_sar) {
        out.u(16, vui.sar_width);
        out.u(16, vui.sar_height);
      }
    }
    out.flag(vui.overscan_info_present_flag);
    if (vui.overscan_info_present_flag) {
      out.flag(vui.overscan_appropriate_flag);
    }
    out.flag(vui.video_signal_type_present_flag);
    if (vui.video_signal_type_present_flag) {
      out.u(3, vui.video_format);
      out.flag(vui.video_full_range_flag);
      out.flag(vui.colour_description_present_flag);
      if (vui.colour_description_present_flag) {
        out.u(8, vui.colour_primaries);
        out.u(8, vui.transfer_characteristics);
        out.u(8, vui.matrix_coefficients);
      }
    }
    out.flag(vui.chroma_loc_info_present_flag);
    if (vui.chroma_loc_info_present_flag) {
      out.ue(vui.chroma_sample_loc_type_top_field);
      out.ue(vui.chroma_sample_loc_type_bottom_field);
    }
  }

}  // namespace bitstream
