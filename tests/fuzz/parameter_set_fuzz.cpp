// Parameter sets come from encoders, but the parser must survive any bytes:
// no crash, no read past the input, and whatever parses must write out into
// a unit that parses back to the same fields.

#include "../video/bitstream_fixtures.h"
#include "video/bitstream/h264_sps.h"
#include "video/bitstream/hevc_parameter_sets.h"
#include "video/bitstream/nal_units.h"
#include "video/bitstream/parameter_set_rewrite.h"

#include <boost/log/core.hpp>

#include <cstdlib>

namespace {

  // Aborts by itself instead of using assert, so a failed check still stops the fuzzer in builds
  // that define NDEBUG.
  void check(bool condition) {
    if (!condition) {
      std::abort();
    }
  }

  // Input the parser refuses is no failure. Once a set parses, its written form must parse too and
  // compare equal as a whole.
  void round_trip_h264(std::span<const std::uint8_t> unit) {
    auto sps = bitstream::h264::parse_sps(unit);
    if (!sps) {
      return;
    }
    auto again = bitstream::h264::parse_sps(bitstream::h264::write_sps(*sps));
    check(again && *again == *sps);
  }

  void round_trip_hevc(std::span<const std::uint8_t> unit) {
    if (auto sps = bitstream::hevc::parse_sps(unit)) {
      auto again = bitstream::hevc::parse_sps(bitstream::hevc::write_sps(*sps));
      // Must come first: the checks below dereference the second result.
      check(again.has_value());
      check(again->vui == sps->vui);
      check(again->conformance_window_flag == sps->conformance_window_flag);
      check(again->conf_win_bottom_offset == sps->conf_win_bottom_offset);
      check(again->pic_width_in_luma_samples == sps->pic_width_in_luma_samples);
      // Compares the distance from the end of the VUI to the stop bit, not the positions, which
      // may shift when the set is rewritten: 300 and 310 before, 320 and 330 after, both leave 10
      // bits.
      check(again->layout.stop_bit - again->layout.vui_end == sps->layout.stop_bit - sps->layout.vui_end);
    }
    if (auto vps = bitstream::hevc::parse_vps(unit)) {
      auto again = bitstream::hevc::parse_vps(bitstream::hevc::write_vps(*vps));
      check(again && again->time_scale == vps->time_scale && again->num_units_in_tick == vps->num_units_in_tick);
    }
  }

  // Gives each unit to both codecs' parsers whatever its type, then the whole input to the
  // rewriting functions.
  void exercise(std::span<const std::uint8_t> input, const bitstream::stream_description_t &stream) {
    for (auto &unit : bitstream::split_annexb(input)) {
      round_trip_h264(unit.bytes);
      round_trip_hevc(unit.bytes);
    }
    bitstream::sps_has_vui(input, bitstream::codec_t::h264);
    bitstream::sps_has_vui(input, bitstream::codec_t::hevc);
    auto h264 = bitstream::h264_vui_sps(stream, input);
    if (!h264.empty()) {
      // An empty result is accepted. Otherwise the new unit has to parse once its first four
      // bytes, the start code, are skipped, because the parser takes bare units.
      check(bitstream::h264::parse_sps(std::span(h264.new_unit).subspan(4)).has_value());
    }
    auto hevc = bitstream::hevc_vui_sps(stream, input);
    if (!hevc.empty()) {
      check(bitstream::hevc::parse_sps(std::span(hevc.sps.new_unit).subspan(4)).has_value());
      check(bitstream::hevc::parse_vps(std::span(hevc.vps.new_unit).subspan(4)).has_value());
    }
    bitstream::hevc_crop_sps(stream, input);
  }

  // Valid access units to corrupt: random bytes alone rarely reach the deep syntax.
  const std::vector<std::uint8_t> &h264_seed() {
    // Built on first use and kept for the run, so the returned reference stays valid; corrupted()
    // changes a copy.
    static const auto au = fixtures::h264_access_unit(fixtures::h264_sps());
    return au;
  }
  const std::vector<std::uint8_t> &hevc_seed() {
    static const auto au = fixtures::hevc_access_unit(fixtures::hevc_shape {});
    return au;
  }

  std::vector<std::uint8_t> corrupted(const std::vector<std::uint8_t> &seed, std::span<const std::uint8_t> input) {
    auto out = seed;
    // Start codes stay, so the units keep their boundaries and types.
    for (std::size_t i = 0; i < input.size(); ++i) {
      // Steps seven bytes at a time from offset 5 and wraps within the seed, whose first five
      // bytes are never touched. With 105 bytes, inputs 0, 1 and 15 land on 5, 12 and 10. The seed
      // must be longer than five bytes, or the modulus would be zero.
      auto at = 5 + (i * 7) % (out.size() - 5);
      // XOR makes a zero input byte leave the seed as it is, so an input of zeros tests the intact
      // unit.
      out[at] ^= input[i];
    }
    return out;
  }

}  // namespace

// libFuzzer calls this once before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  boost::log::core::get()->set_logging_enabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::span<const std::uint8_t> input {data, size};
  bitstream::stream_description_t stream;
  if (size >= 4) {
    // Gives widths of 16 to 4096 in steps of 16 and heights of 8 to 2048 in steps of 8, so neither
    // is zero. These bytes stay part of the input as well.
    stream.width = 16 * (data[0] + 1);
    stream.height = 8 * (data[1] + 1);
    stream.refs = data[2] & 0x0f;
    stream.full_range = data[3] & 1;
  }

  exercise(input, stream);
  // A bare unit without start code, too.
  round_trip_h264(input);
  round_trip_hevc(input);
  // Runs for short inputs too: an empty one exercises the unchanged seeds.
  exercise(corrupted(h264_seed(), input), stream);
  exercise(corrupted(hevc_seed(), input), stream);
  return 0;
}
