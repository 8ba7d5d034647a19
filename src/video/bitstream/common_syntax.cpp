/*
 * Reads and writes syntax fragments that parameter sets share, on top of the bit reader and
 * writer. Field order is fixed, since each field starts where the previous one ended, and the
 * writers mirror the order of their readers. Apart from the id reader, which owns its reader and
 * reports failure itself, the functions advance the caller's reader and leave the final ok() test
 * to the caller.
 */
#include "common_syntax.h"

namespace bitstream {

  // Without the flag, the four outputs keep the caller's values. A true result says only that the
  // flag was set; the offsets may still have failed to read.
  bool read_window(bit_reader &in, std::uint32_t &left, std::uint32_t &right, std::uint32_t &top, std::uint32_t &bottom) {
    if (!in.flag()) {
      return false;
    }
    left = in.ue();
    right = in.ue();
    top = in.ue();
    bottom = in.ue();
    return true;
  }

  void write_window(bit_writer &out, bool present, std::uint32_t left, std::uint32_t right, std::uint32_t top, std::uint32_t bottom) {
    out.flag(present);
    if (present) {
      out.ue(left);
      out.ue(right);
      out.ue(top);
      out.ue(bottom);
    }
  }

  std::optional<pps_ids_t> read_pps_ids(std::span<const std::uint8_t> rbsp, std::uint32_t max_pps_id, std::uint32_t max_sps_id) {
    bit_reader in(rbsp);
    pps_ids_t ids;
    ids.pps_id = in.ue_max(max_pps_id);
    ids.sps_id = in.ue_max(max_sps_id);
    if (!in.ok()) {
      return std::nullopt;
    }
    return ids;
  }

  std::vector<cpb_spec_t> read_cpb_specs(bit_reader &in, std::uint32_t count, bool sub_pic_values) {
    std::vector<cpb_spec_t> specs;
    // Testing ok() each round stops a large count from growing the list once the data runs out, so
    // the result can be shorter than count.
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
      cpb_spec_t cpb;
      cpb.bit_rate_value_minus1 = in.ue();
      cpb.cpb_size_value_minus1 = in.ue();
      if (sub_pic_values) {
        // Read only to move past them; otherwise cbr_flag would come from the wrong bits.
        in.ue();  // cpb_size_du_value_minus1
        in.ue();  // bit_rate_du_value_minus1
      }
      cpb.cbr_flag = in.flag();
      specs.push_back(cpb);
    }
    return specs;
  }

  void read_coding_limits(bit_reader &in, std::uint32_t max, std::uint32_t &max_bytes_per_pic_denom, std::uint32_t &max_bits_denom,
                          std::uint32_t &log2_max_mv_length_horizontal, std::uint32_t &log2_max_mv_length_vertical) {
    max_bytes_per_pic_denom = in.ue_max(max);
    max_bits_denom = in.ue_max(max);
    log2_max_mv_length_horizontal = in.ue_max(max);
    log2_max_mv_length_vertical = in.ue_max(max);
  }

  void write_coding_limits(bit_writer &out, std::uint32_t max_bytes_per_pic_denom, std::uint32_t max_bits_denom,
                           std::uint32_t log2_max_mv_length_horizontal, std::uint32_t log2_max_mv_length_vertical) {
    out.ue(max_bytes_per_pic_denom);
    out.ue(max_bits_denom);
    out.ue(log2_max_mv_length_horizontal);
    out.ue(log2_max_mv_length_vertical);
  }

}  // namespace bitstream
