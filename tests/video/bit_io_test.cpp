/*
 * Checks the bit writer and reader against each other and against known bit patterns, then the NAL
 * layer above them: escaping a payload and splitting a byte stream into units. Elements must be
 * read in the order and with the widths they were written, because the bits carry no tags. A bad
 * read is expected to turn ok() false, which is why the failure tests look at that as well as at
 * the value.
 */
#include "video/bitstream/bit_reader.h"
#include "video/bitstream/bit_writer.h"
#include "video/bitstream/nal_units.h"

#include <gtest/gtest.h>

#include <variant>

using bitstream::bit_reader;
using bitstream::bit_writer;

namespace {

  struct fixed {
    int bits;
    std::uint32_t value;
  };
  struct ue_code {
    std::uint32_t value;
  };
  struct se_code {
    std::int32_t value;
  };
  using element = std::variant<fixed, ue_code, se_code>;

}  // namespace

TEST(BitIo, WrittenElementsReadBackEqual) {
  // The values sit on edges. 254 and 255 straddle a step in code length, from 15 to 17 bits.
  // 0xfffffffe is the largest value whose value + 1 still fits 32 bits, and se of -INT32_MAX maps
  // to that same number. A width of 0 must write and read nothing.
  const std::vector<element> elements {
    fixed {1, 1}, ue_code {0}, ue_code {1}, ue_code {2}, se_code {0}, se_code {1}, se_code {-1},
    fixed {32, 0xdeadbeef}, fixed {3, 5}, ue_code {254}, ue_code {255}, se_code {-32768},
    ue_code {0xfffffffe}, se_code {INT32_MAX}, se_code {-INT32_MAX}, fixed {0, 0}, fixed {7, 0},
  };
  bit_writer out;
  for (auto &e : elements) {
    std::visit([&](auto &v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, fixed>) out.u(v.bits, v.value);
      else if constexpr (std::is_same_v<T, ue_code>) out.ue(v.value);
      else out.se(v.value);
    }, e);
  }
  auto size = out.size_in_bits();
  bit_reader in(out.bytes());
  for (auto &e : elements) {
    std::visit([&](auto &v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, fixed>) EXPECT_EQ(in.u(v.bits), v.value);
      else if constexpr (std::is_same_v<T, ue_code>) EXPECT_EQ(in.ue(), v.value);
      else EXPECT_EQ(in.se(), v.value);
    }, e);
  }
  EXPECT_TRUE(in.ok());
  // Compared in bits, so the padding of the last byte does not count.
  EXPECT_EQ(in.position(), size);
}

TEST(BitIo, ExpGolombCodesHaveTheirStandardBits) {
  struct case_t {
    std::uint32_t value;
    std::uint32_t code;
    int bits;
  };
  // The code is value + 1 in binary with one zero ahead for each bit after its first. For 3 that
  // is 4 = 100, giving 00100, so reading the whole code as a plain number yields value + 1.
  for (auto c : {case_t {0, 0b1, 1}, case_t {1, 0b010, 3}, case_t {2, 0b011, 3}, case_t {3, 0b00100, 5},
                 case_t {7, 0b0001000, 7}}) {
    bit_writer out;
    out.ue(c.value);
    ASSERT_EQ(out.size_in_bits(), static_cast<std::size_t>(c.bits)) << c.value;
    bit_reader in(out.bytes());
    EXPECT_EQ(in.u(c.bits), c.code) << c.value;
  }
}

TEST(BitIo, ReaderFailsInsteadOfReadingPastTheEnd) {
  const std::uint8_t one_byte[] {0xff};
  bit_reader short_read(one_byte);
  short_read.u(4);
  // Four of the eight bits are left, so a read of five fails as a whole and gives 0, not the bits
  // that remain.
  EXPECT_EQ(short_read.u(5), 0u);
  EXPECT_FALSE(short_read.ok());

  const std::uint8_t zeros[] {0, 0, 0, 0, 0};  // 40 leading zeros: longer than any 32-bit code
  bit_reader overlong(zeros);
  EXPECT_EQ(overlong.ue(), 0u);
  EXPECT_FALSE(overlong.ok());

  const std::uint8_t truncated[] {0x00, 0x01};  // 15 zeros, marker, no suffix
  bit_reader cut(truncated);
  cut.ue();
  EXPECT_FALSE(cut.ok());

  const std::uint8_t big[] {0x10};  // 0001 000: ue = 7
  bit_reader limited(big);
  // A value over the limit is an error and reads as 0; it is not clamped to 6.
  EXPECT_EQ(limited.ue_max(6), 0u);
  EXPECT_FALSE(limited.ok());
}

TEST(BitIo, CopiedBitRangesKeepTheirValues) {
  const std::uint8_t source[] {0b10110011, 0b01011100};
  bit_writer out;
  out.u(3, 0b010);
  // The end position is exclusive: bits 2 to 12 make 11 bits. They land at bit 3, so source and
  // target are aligned differently, and the stop bit follows at 3 + 11 = 14.
  out.copy_bits(source, 2, 13);  // 11001101011
  out.trailing_bits();
  bit_reader in(out.bytes());
  EXPECT_EQ(in.u(3), 0b010u);
  EXPECT_EQ(in.u(11), 0b11001101011u);
  EXPECT_EQ(in.stop_bit_position(), 14u);
}

TEST(EmulationPrevention, EscapesEveryStartCodePrefixAndRoundTrips) {
  struct case_t {
    std::vector<std::uint8_t> rbsp;
    std::vector<std::uint8_t> escaped;
  };
  // After two zero bytes, a byte of 3 or less gets a 0x03 put before it, and so does the end of
  // the payload. A real 0x03 needs it too, or unescaping would drop it. The inserted byte restarts
  // the count of zeros, so five zeros take two escapes.
  const case_t cases[] {
    {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
    {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
    {{0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x02}},
    {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
    {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
    {{0x00, 0x00}, {0x00, 0x00, 0x03}},
    {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
    {{0x12, 0x00, 0x34, 0x00, 0x00, 0x80}, {0x12, 0x00, 0x34, 0x00, 0x00, 0x80}},
    {{0x00, 0x00, 0x01, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x01}},
  };
  for (auto &c : cases) {
    auto escaped = bitstream::escape_rbsp(c.rbsp);
    EXPECT_EQ(escaped, c.escaped);
    EXPECT_EQ(bitstream::unescape_rbsp(escaped), c.rbsp);
  }
}

TEST(EmulationPrevention, NoStartCodeSurvivesInAnyEscapedPattern) {
  // Every 4-byte sequence over {0, 1, 2, 3, 4}.
  for (int n = 0; n < 625; ++n) {
    std::vector<std::uint8_t> rbsp;
    // Takes the base-5 digits of n, lowest first: 7 gives 2, 1, 0, 0.
    for (int k = n, i = 0; i < 4; ++i, k /= 5) {
      rbsp.push_back(static_cast<std::uint8_t>(k % 5));
    }
    auto escaped = bitstream::escape_rbsp(rbsp);
    for (std::size_t i = 0; i + 2 < escaped.size(); ++i) {
      // A third byte of 3 is allowed, since that is the escape itself.
      ASSERT_FALSE(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2) << n;
    }
    ASSERT_EQ(bitstream::unescape_rbsp(escaped), rbsp) << n;
  }
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  // The 0xaa before the first start code belongs to no unit, and the zeros after 0xce are dropped
  // as padding. In the last unit 00 00 03 01 is an escape, not a start code, and stays as it is,
  // which makes 6 bytes from offset 17.
  const std::vector<std::uint8_t> stream {
    0xaa, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0xce, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x03, 0x01,
  };
  auto units = bitstream::split_annexb(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(units[0].bytes.begin(), units[0].bytes.end()), (std::vector<std::uint8_t> {0x67, 0x42}));
  EXPECT_EQ(std::vector<std::uint8_t>(units[1].bytes.begin(), units[1].bytes.end()), (std::vector<std::uint8_t> {0x68, 0xce}));
  EXPECT_EQ(units[2].bytes.size(), 6u);
  EXPECT_EQ(units[2].offset, 17u);
  EXPECT_TRUE(bitstream::split_annexb(std::vector<std::uint8_t> {0x00, 0x00, 0x01}).empty());
}
