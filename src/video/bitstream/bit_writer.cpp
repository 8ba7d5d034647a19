/*
 * Appends every value bit by bit through one routine, whose running bit count decides when a new
 * byte is opened.
 */
#include "bit_writer.h"

namespace bitstream {

  void bit_writer::put_bit(unsigned bit) {
    // A new byte starts at zero, so only 1 bits need storing.
    if ((bits_ & 7) == 0) {
      bytes_.push_back(0);
    }
    if (bit) {
      bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ & 7));
    }
    ++bits_;
  }

  void bit_writer::u(int n, std::uint32_t value) {
    for (int i = n - 1; i >= 0; --i) {
      put_bit((value >> i) & 1u);
    }
  }

  void bit_writer::ue(std::uint32_t value) {
    // Widened so the largest value plus 1 does not wrap to 0. Value 4 gives code 5 (101) and
    // length 2, written as 00101.
    auto code = std::uint64_t {value} + 1;
    int length = 0;
    while ((code >> length) > 1) {
      ++length;
    }
    // length zeros, then the length + 1 bits of code (whose top bit is the marker 1).
    for (int i = 0; i < length; ++i) {
      put_bit(0);
    }
    for (int i = length; i >= 0; --i) {
      put_bit(static_cast<unsigned>((code >> i) & 1u));
    }
  }

  void bit_writer::se(std::int32_t value) {
    auto magnitude = value < 0 ? -std::int64_t {value} : std::int64_t {value};
    // Positive values take odd codes and the rest even ones: 3 becomes 5, -3 becomes 6.
    auto code = value > 0 ? 2 * magnitude - 1 : 2 * magnitude;
    ue(static_cast<std::uint32_t>(code));
  }

  void bit_writer::copy_bits(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end) {
    // A range reaching past the data is cut short without an error.
    for (auto position = begin; position < end && (position >> 3) < data.size(); ++position) {
      put_bit((data[position >> 3] >> (7 - (position & 7))) & 1u);
    }
  }

  void bit_writer::trailing_bits() {
    put_bit(1);
    while (!byte_aligned()) {
      put_bit(0);
    }
  }

}  // namespace bitstream
