#pragma once
// MSB-first bit reader over an RBSP (emulation prevention already removed),
// with the exp-Golomb codes of H.264 and HEVC. Reading past the end, or an
// exp-Golomb code longer than 32 bits, marks the reader failed and yields 0;
// callers test ok() once after a syntax structure instead of after every read.

#include <cstddef>
#include <cstdint>
#include <span>

namespace bitstream {

  class bit_reader {
  public:
    explicit bit_reader(std::span<const std::uint8_t> data): data_(data) {}

    // Reads n bits (0 to 32) as an unsigned number.
    std::uint32_t u(int n);
    bool flag() { return u(1) != 0; }
    // ue(v), limited to values that fit in 32 bits.
    std::uint32_t ue();
    // se(v).
    std::int32_t se();

    // ue(v) that must not exceed max; a larger value fails the reader.
    std::uint32_t ue_max(std::uint32_t max);

    void skip(std::size_t n);

    std::size_t position() const { return position_; }
    std::size_t size_in_bits() const { return data_.size() * 8; }
    std::size_t bits_left() const { return position_ >= size_in_bits() ? 0 : size_in_bits() - position_; }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    // Bit position of the rbsp_stop_one_bit: the last set bit of the data.
    // Fails the reader when the data holds no set bit.
    std::size_t stop_bit_position();

    std::span<const std::uint8_t> data() const { return data_; }

  private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
    bool ok_ = true;
  };

}  // namespace bitstream
