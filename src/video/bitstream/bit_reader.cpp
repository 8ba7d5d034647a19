/*
 * Reads bits through one cursor, with the exp-Golomb readers built on the fixed-width read.
 * Failure is sticky, as nothing here sets the flag back. A fixed-width read or skip that fails
 * also moves the cursor to the end, so later reads find no bits.
 */
#include "bit_reader.h"

namespace bitstream {

  std::uint32_t bit_reader::u(int n) {
    if (n < 0 || n > 32 || bits_left() < static_cast<std::size_t>(n)) {
      ok_ = false;
      position_ = size_in_bits();
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      auto byte = data_[position_ >> 3];
      value = (value << 1) | ((byte >> (7 - (position_ & 7))) & 1u);
      ++position_;
    }
    return value;
  }

  std::uint32_t bit_reader::ue() {
    int leading_zeros = 0;
    while (ok_ && u(1) == 0) {
      if (++leading_zeros > 31) {
        ok_ = false;
      }
    }
    if (!ok_) {
      return 0;
    }
    // The bits 00101 give two zeros and the suffix 01, so the value is (4 - 1) + 1 = 4.
    auto suffix = u(leading_zeros);
    auto value = ((std::uint64_t {1} << leading_zeros) - 1) + suffix;
    if (value > UINT32_MAX) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::uint32_t>(value);
  }

  std::int32_t bit_reader::se() {
    auto code = ue();
    // 1 → 1, 2 → -1, 3 → 2, ...; computed in 64 bits so 2^32 - 1 cannot overflow.
    auto magnitude = static_cast<std::int64_t>((std::uint64_t {code} + 1) / 2);
    return static_cast<std::int32_t>((code & 1) ? magnitude : -magnitude);
  }

  // A value above max fails the reader but leaves the cursor just after the code.
  std::uint32_t bit_reader::ue_max(std::uint32_t max) {
    auto value = ue();
    if (value > max) {
      ok_ = false;
      return 0;
    }
    return value;
  }

  void bit_reader::skip(std::size_t n) {
    if (bits_left() < n) {
      ok_ = false;
      position_ = size_in_bits();
      return;
    }
    position_ += n;
  }

  std::size_t bit_reader::stop_bit_position() {
    // Trailing zero bytes are passed over. If the last non-zero byte is 0x50 at index 2, its
    // lowest set bit is bit 3 from the top, giving 2 * 8 + 3 = 19.
    for (std::size_t byte = data_.size(); byte-- > 0;) {
      auto value = data_[byte];
      if (value == 0) {
        continue;
      }
      int bit = 7;
      while (((value >> (7 - bit)) & 1u) == 0) {
        --bit;
      }
      return byte * 8 + static_cast<std::size_t>(bit);
    }
    ok_ = false;
    return 0;
  }

}  // namespace bitstream
