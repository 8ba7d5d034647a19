#pragma once
// MSB-first bit writer producing an RBSP, with the exp-Golomb codes of H.264
// and HEVC and verbatim copies of bit ranges taken from a reader's data, so a
// parameter set can be rewritten without re-encoding the parts it keeps.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bitstream {

  class bit_writer {
  public:
    // Writes the low n bits (0 to 32) of value.
    void u(int n, std::uint32_t value);
    void flag(bool value) { u(1, value ? 1 : 0); }
    void ue(std::uint32_t value);
    void se(std::int32_t value);

    // Copies bits [begin, end) of data (MSB-first numbering) verbatim.
    void copy_bits(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end);

    // rbsp_trailing_bits(): the stop bit, then zero bits up to a byte boundary.
    void trailing_bits();

    bool byte_aligned() const { return (bits_ & 7) == 0; }
    std::size_t size_in_bits() const { return bits_; }

    // The bytes written so far; a partial last byte is padded with zero bits.
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    void put_bit(unsigned bit);

    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
  };

}  // namespace bitstream
