#pragma once
// Syntax that H.264 and HEVC parameter sets code alike outside the start of
// the VUI: a window given by four offsets (H.264's frame cropping, HEVC's
// conformance and default display windows), the two identifiers every PPS
// starts with, the CPB specifications of a hypothetical reference decoder,
// and the coding limits of the VUI's bitstream restriction.

#include "bit_reader.h"
#include "bit_writer.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bitstream {

  // The window's present flag, then when set its left, right, top and bottom
  // offsets, each ue(v). Returns the flag; absent offsets are left as they were.
  bool read_window(bit_reader &in, std::uint32_t &left, std::uint32_t &right, std::uint32_t &top, std::uint32_t &bottom);
  void write_window(bit_writer &out, bool present, std::uint32_t left, std::uint32_t right, std::uint32_t top, std::uint32_t bottom);

  struct pps_ids_t {
    std::uint32_t pps_id;
    std::uint32_t sps_id;
  };
  // pic_parameter_set_id and seq_parameter_set_id at the start of a PPS RBSP;
  // empty when either is missing or beyond its standard's largest value.
  std::optional<pps_ids_t> read_pps_ids(std::span<const std::uint8_t> rbsp, std::uint32_t max_pps_id, std::uint32_t max_sps_id);

  // One CPB of an HRD: H.264's hrd_parameters() loop and HEVC's
  // sub_layer_hrd_parameters(), where sub-picture parameters put
  // cpb_size_du_value_minus1 and bit_rate_du_value_minus1 before cbr_flag.
  struct cpb_spec_t {
    std::uint32_t bit_rate_value_minus1 = 0;
    std::uint32_t cpb_size_value_minus1 = 0;
    bool cbr_flag = false;
    bool operator==(const cpb_spec_t &) const = default;
  };
  // `count` specifications; no record keeps the sub-picture values, so they are read past.
  std::vector<cpb_spec_t> read_cpb_specs(bit_reader &in, std::uint32_t count, bool sub_pic_values);

  // max_bytes_per_pic_denom, max_bits_per_mb_denom (HEVC: max_bits_per_min_cu_denom),
  // log2_max_mv_length_horizontal and log2_max_mv_length_vertical, each ue(v);
  // a value above `max` fails the reader.
  void read_coding_limits(bit_reader &in, std::uint32_t max, std::uint32_t &max_bytes_per_pic_denom, std::uint32_t &max_bits_denom,
                          std::uint32_t &log2_max_mv_length_horizontal, std::uint32_t &log2_max_mv_length_vertical);
  void write_coding_limits(bit_writer &out, std::uint32_t max_bytes_per_pic_denom, std::uint32_t max_bits_denom,
                           std::uint32_t log2_max_mv_length_horizontal, std::uint32_t log2_max_mv_length_vertical);

}  // namespace bitstream
