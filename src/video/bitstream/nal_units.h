#pragma once
// Annex B byte streams: splitting into NAL units, and converting a NAL unit's
// payload between its escaped form (with emulation-prevention bytes) and the
// raw byte sequence payload (RBSP) that the syntax is read from.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bitstream {

  struct nal_unit_view {
    // The unit as it appears in the stream, without start code or trailing zero bytes.
    std::span<const std::uint8_t> bytes;
    // Offset of the unit's first byte (after the start code) in the stream.
    std::size_t offset = 0;
  };

  // Units in stream order. Bytes before the first start code are ignored.
  std::vector<nal_unit_view> split_annexb(std::span<const std::uint8_t> stream);

  // Drops every emulation_prevention_three_byte (the 0x03 of 00 00 03).
  std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> escaped);

  // Inserts 0x03 wherever two zero bytes are followed by a byte of 0 to 3, and
  // after a final pair of zero bytes, so no start code can appear in the unit.
  std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp);

  // The byte-stream form of one unit: a four-byte start code, then the escaped
  // unit (header and payload).
  std::vector<std::uint8_t> annexb_unit(std::span<const std::uint8_t> escaped_unit);

  inline int h264_nal_type(std::span<const std::uint8_t> unit) {
    return unit.empty() ? -1 : unit[0] & 0x1f;
  }

  inline int hevc_nal_type(std::span<const std::uint8_t> unit) {
    return unit.size() < 2 ? -1 : (unit[0] >> 1) & 0x3f;
  }

  namespace h264_nal {
    constexpr int slice = 1;
    constexpr int idr_slice = 5;
    constexpr int sps = 7;
    constexpr int pps = 8;
  }  // namespace h264_nal

  namespace hevc_nal {
    constexpr int last_vcl = 31;
    constexpr int vps = 32;
    constexpr int sps = 33;
    constexpr int pps = 34;
    constexpr int first_irap = 16;
    constexpr int last_irap = 23;
  }  // namespace hevc_nal

}  // namespace bitstream
