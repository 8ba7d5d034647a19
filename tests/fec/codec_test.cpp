/*
 * Checks the erasure codec against arithmetic worked out independently of it: first the field
 * tables, then the codec's parity matrix, its encoding and its decoding. The parameterised tests
 * run through the kernel set of the variant under test, while the table test and the selection
 * test run once. A codec comes from that set's create, holds a parity matrix that encode reads,
 * and goes back through the same set's release. Data shards come first in a block and parity
 * shards after them, and encode, decode and the expected values all rely on that order.
 */
#include "fec/fec.h"
#include "fec/gf.h"
#include "variants_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

  using bytes = std::vector<std::uint8_t>;

  // Independent of the library's tables: shift-and-add with reduction by 0x11D.
  std::uint8_t slow_multiply(std::uint8_t a, std::uint8_t b) {
    unsigned x = a, product = 0;
    for (unsigned y = b; y != 0; y >>= 1) {
      // Addition in this field is XOR, so each set bit of b folds in the matching doubling of a
      // without a carry.
      if (y & 1) product ^= x;
      x <<= 1;
      // Bit 8 means the doubling has left the byte, and the XOR brings it back. For 0x80 times
      // 0x02, x becomes 0x100, then 0x1D, which is the product the table test expects.
      if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<std::uint8_t>(product);
  }

  // Remembers which kernel set made the codec, so that the same set releases it. It holds a plain
  // pointer, so the set must outlive the codec.
  struct codec_deleter {
    const fec_kernel_set *kernels;
    void operator()(fec_codec *c) const { kernels->release(c); }
  };
  using codec_ptr = std::unique_ptr<fec_codec, codec_deleter>;

  // One block of shards with its pointer array.
  struct block {
    std::vector<bytes> shards;
    // Points into the buffers of `shards`, so a shard must not be resized once the block is built.
    // Copying `shards` alone, as the tests do to keep the original, gives separate buffers.
    std::vector<std::uint8_t *> pointers;

    block(int count, std::size_t size, std::uint8_t fill = 0): shards(count, bytes(size, fill)) {
      for (auto &s : shards) pointers.push_back(s.data());
    }
  };

  // Copies the matrix row by row, one row per parity shard: the coefficient for parity i and data
  // shard j is at i * data_shards + j.
  bytes matrix_of(fec_codec *codec) {
    const std::uint8_t *m = fec_codec_parity_matrix(codec);
    return bytes(m, m + codec->data_shards * codec->parity_shards);
  }

  class codec_test: public per_variant {
  protected:
    // Yields an empty pointer when create refuses the counts, so callers that expect a codec have
    // to check it.
    codec_ptr make(int d, int p) const { return codec_ptr(kernels().create(d, p), codec_deleter {&kernels()}); }
  };

  TEST(gf_tables, products_and_inverses_follow_the_field) {
    EXPECT_EQ(fec_gf_mul_table[0x80][0x02], 0x1D);
    EXPECT_EQ(fec_gf_mul_table[0x8E][0x02], 0x01);
    // Zero has no inverse; the table holds 0 there, and the inverse check below leaves it out.
    EXPECT_EQ(fec_gf_inv_table[0], 0);
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        ASSERT_EQ(fec_gf_mul_table[a][b], slow_multiply(a, b)) << a << " * " << b;
      }
      for (unsigned n = 0; n < 16; ++n) {
        // The two small tables split b into its low and high four bits, so a * b is the low entry
        // XOR the high one. For b = 0x53 that is a * 0x03 XOR a * 0x50.
        ASSERT_EQ(fec_gf_mul_lo_table[a][n], slow_multiply(a, n));
        ASSERT_EQ(fec_gf_mul_hi_table[a][n], slow_multiply(a, n << 4));
      }
      if (a != 0) {
        ASSERT_EQ(slow_multiply(a, fec_gf_inv_table[a]), 1) << a;
      }
      // Each row of 16 entries must start on a 16-byte boundary, because an aligned vector load
      // faults on any other address.
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(fec_gf_mul_lo_table[a]) % 16, 0u);
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(fec_gf_mul_hi_table[a]) % 16, 0u);
    }
  }

  TEST_P(codec_test, create_refuses_counts_outside_the_code) {
    struct counts {
      int d, p;
      bool valid;
    };
    // Both counts must be at least 1 and their sum at most 255: 254 + 1 is accepted, 200 + 56 =
    // 256 is not. The largest int plus 2 would overflow a plain sum, so it shows that huge counts
    // are refused as well.
    const counts table[] = {
      {0, 1, false}, {1, 0, false}, {-1, 5, false}, {200, 56, false}, {255, 1, false}, {2147483647, 2, false},
      {254, 1, true}, {1, 254, true}, {212, 43, true}, {1, 1, true},
    };
    for (const auto &c : table) {
      auto codec = make(c.d, c.p);
      EXPECT_EQ(codec != nullptr, c.valid) << c.d << " + " << c.p;
      if (codec) {
        EXPECT_EQ(codec->data_shards, c.d);
        EXPECT_EQ(codec->parity_shards, c.p);
        EXPECT_EQ(codec->total_shards, c.d + c.p);
      }
    }
    // Releasing null must do nothing. It is called directly because unique_ptr does not run its
    // deleter on a null pointer.
    kernels().release(nullptr);
  }

  TEST_P(codec_test, cauchy_rows_match_the_published_matrices) {
    struct expected_matrix {
      int d, p;
      bytes rows;
    };
    // For 4 + 2 the first row holds the inverses of 2, 3, 4 and 5. In the second row i is 1, so it
    // holds those of 3, 2, 5 and 4: the same values with each pair swapped.
    const expected_matrix table[] = {
      {1, 1, {0x01}},
      {2, 1, {0x01, 0x8E}},
      {3, 1, {0x01, 0x8E, 0xF4}},
      {4, 2, {0x8E, 0xF4, 0x47, 0xA7, 0xF4, 0x8E, 0xA7, 0x47}},
    };
    for (const auto &m : table) {
      auto codec = make(m.d, m.p);
      ASSERT_TRUE(codec);
      EXPECT_EQ(matrix_of(codec.get()), m.rows) << m.d << " + " << m.p;
    }
    // The rule for any size: inverse of i XOR (P + j), never zero.
    auto big = make(212, 43);
    const bytes m = matrix_of(big.get());
    for (int i = 0; i < 43; ++i) {
      for (int j = 0; j < 212; ++j) {
        const std::uint8_t c = m[i * 212 + j];
        // The row number i is below 43 and 43 + j is not, so their XOR is never zero and always
        // has an inverse.
        ASSERT_NE(c, 0);
        ASSERT_EQ(slow_multiply(c, static_cast<std::uint8_t>(i ^ (43 + j))), 1);
      }
    }
  }

  struct encode_case {
    const char *name;
    bytes rows;  // empty: the codec's own Cauchy rows
    bytes data;
    bytes parity;
  };

  TEST_P(codec_test, encodes_the_worked_examples) {
    // Two rows of four coefficients. For the data 1, 2, 3, 4 the first row gives 0x77 ^ 0x80 ^
    // 0x48 ^ 0x38 = 0x87, the first parity byte expected below.
    const bytes audio_rows = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
    const encode_case table[] = {
      {"cauchy first column", {}, {0x01, 0x00, 0x00, 0x00}, {0x8E, 0xF4}},
      {"cauchy last column", {}, {0x00, 0x00, 0x00, 0x01}, {0xA7, 0x47}},
      {"audio counting bytes", audio_rows, {0x01, 0x02, 0x03, 0x04}, {0x87, 0x2E}},
      {"audio first column", audio_rows, {0x01, 0x00, 0x00, 0x00}, {0x77, 0xC7}},
      {"audio equal bytes", audio_rows, {0x5A, 0x5A, 0x5A, 0x5A}, {0x5A, 0x5A}},
    };
    for (const auto &c : table) {
      auto codec = make(4, 2);
      if (!c.rows.empty()) {
        // Writes through the pointer into the codec itself, so the encode below uses these rows in
        // place of its own.
        std::copy(c.rows.begin(), c.rows.end(), fec_codec_parity_matrix(codec.get()));
      }
      // Each shard is one byte wide, repeated so that vector and tail paths both run.
      for (std::size_t size : {std::size_t(1), std::size_t(100)}) {
        // Parity starts as 0xEE, so a row that was never written cannot pass for a result.
        block b(6, size, 0xEE);
        for (int j = 0; j < 4; ++j) std::fill(b.shards[j].begin(), b.shards[j].end(), c.data[j]);
        ASSERT_EQ(kernels().encode(codec.get(), b.pointers.data(), 6, static_cast<int>(size)), 0);
        EXPECT_EQ(b.shards[4], bytes(size, c.parity[0])) << c.name;
        EXPECT_EQ(b.shards[5], bytes(size, c.parity[1])) << c.name;
      }
    }
    // The audio rows keep a constant signal constant: each row's coefficients XOR to 1.
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(audio_rows[4 * r] ^ audio_rows[4 * r + 1] ^ audio_rows[4 * r + 2] ^ audio_rows[4 * r + 3], 0x01);
    }
  }

  TEST_P(codec_test, encode_respects_shard_count_and_block_size) {
    auto codec = make(3, 2);
    block b(6, 40, 0xEE);
    for (int j = 0; j < 3; ++j) std::fill(b.shards[j].begin(), b.shards[j].end(), static_cast<std::uint8_t>(j + 1));

    // Four pointers are too few for 3 + 2 shards: the call fails and leaves the parity buffers as
    // they were.
    EXPECT_EQ(kernels().encode(codec.get(), b.pointers.data(), 4, 40), -1);
    EXPECT_EQ(b.shards[3], bytes(40, 0xEE));
    EXPECT_EQ(b.shards[4], bytes(40, 0xEE));

    // A size of zero succeeds without writing, while a negative size is an error.
    EXPECT_EQ(kernels().encode(codec.get(), b.pointers.data(), 5, 0), 0);
    EXPECT_EQ(b.shards[3], bytes(40, 0xEE));
    EXPECT_EQ(kernels().encode(codec.get(), b.pointers.data(), 5, -1), -1);

    // A longer array is accepted and its extra pointers are left alone.
    ASSERT_EQ(kernels().encode(codec.get(), b.pointers.data(), 6, 33), 0);
    EXPECT_EQ(b.shards[5], bytes(40, 0xEE));
    const bytes first3 = b.shards[3], first4 = b.shards[4];
    // Only the first 33 of the 40 bytes are coded; a vector store running past the size would
    // overwrite the 0xEE after them.
    EXPECT_TRUE(std::all_of(first3.begin() + 33, first3.end(), [](auto v) { return v == 0xEE; }));

    // Parity depends only on the data, not on what the buffers held before.
    std::fill(b.shards[3].begin(), b.shards[3].begin() + 33, 0x11);
    std::fill(b.shards[4].begin(), b.shards[4].begin() + 33, 0x99);
    ASSERT_EQ(kernels().encode(codec.get(), b.pointers.data(), 5, 33), 0);
    EXPECT_EQ(b.shards[3], first3);
    EXPECT_EQ(b.shards[4], first4);
  }

  TEST_P(codec_test, parity_equals_the_matrix_product) {
    std::mt19937 random(7);
    const int d = 30, p = 6;
    const std::size_t size = 1408;
    auto codec = make(d, p);
    block b(d + p, size);
    for (int j = 0; j < d; ++j) std::generate(b.shards[j].begin(), b.shards[j].end(), random);
    ASSERT_EQ(kernels().encode(codec.get(), b.pointers.data(), d + p, static_cast<int>(size)), 0);
    const bytes m = matrix_of(codec.get());
    for (int i = 0; i < p; ++i) {
      for (std::size_t k = 0; k < size; ++k) {
        std::uint8_t expected = 0;
        // Parity byte k of row i depends only on byte k of the data shards, each multiplied by its
        // coefficient and XORed together.
        for (int j = 0; j < d; ++j) expected ^= slow_multiply(m[i * d + j], b.shards[j][k]);
        ASSERT_EQ(b.shards[d + i][k], expected) << "row " << i << " byte " << k;
      }
    }
  }

  TEST_P(codec_test, decode_rebuilds_any_erasures_up_to_the_parity_count) {
    std::mt19937 random(42);
    for (int round = 0; round < 60; ++round) {
      const int d = std::uniform_int_distribution<int>(1, 60)(random);
      const int p = std::uniform_int_distribution<int>(1, std::min(20, 255 - d))(random);
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 300)(random);
      auto codec = make(d, p);
      ASSERT_TRUE(codec);
      block b(d + p, size);
      for (int j = 0; j < d; ++j) std::generate(b.shards[j].begin(), b.shards[j].end(), random);
      ASSERT_EQ(kernels().encode(codec.get(), b.pointers.data(), d + p, static_cast<int>(size)), 0);
      // Taken after encoding, so it holds the parity as well as the data.
      const auto original = b.shards;

      // Erase `lost` shards anywhere in the block, data or parity.
      std::vector<int> order(d + p);
      for (int i = 0; i < d + p; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), random);
      // Shuffling the indices and taking the first `lost` gives distinct shards, and never more
      // than the p that the code can make up for.
      const int lost = std::uniform_int_distribution<int>(1, p)(random);
      bytes marks(d + p, 0);
      for (int i = 0; i < lost; ++i) {
        marks[order[i]] = 1;
        // Overwriting the lost shards makes sure that decode cannot pass by leaving the old bytes
        // in place.
        std::fill(b.shards[order[i]].begin(), b.shards[order[i]].end(), 0xA5);
      }
      ASSERT_EQ(kernels().decode(codec.get(), b.pointers.data(), marks.data(), d + p, static_cast<int>(size)), 0);
      // Only data shards are compared; the test asks nothing of parity shards that were marked
      // lost.
      for (int j = 0; j < d; ++j) {
        ASSERT_EQ(b.shards[j], original[j]) << "round " << round << " shard " << j << " of " << d << "+" << p;
      }
    }
  }

  TEST_P(codec_test, decode_reports_what_it_cannot_rebuild) {
    auto codec = make(4, 2);
    block b(6, 64);
    for (int j = 0; j < 4; ++j) std::fill(b.shards[j].begin(), b.shards[j].end(), static_cast<std::uint8_t>(j * 17));
    ASSERT_EQ(kernels().encode(codec.get(), b.pointers.data(), 6, 64), 0);
    const auto original = b.shards;

    // With no data lost there is nothing to rebuild: decode succeeds and leaves the block
    // unchanged, parity included.
    const bytes parity_only_lost = {0, 0, 0, 0, 1, 1};
    EXPECT_EQ(kernels().decode(codec.get(), b.pointers.data(), parity_only_lost.data(), 6, 64), 0);
    EXPECT_EQ(b.shards, original);

    // Three shards are lost but there are only two parity shards. One parity row remains, which
    // cannot solve for two missing data shards.
    const bytes too_many = {1, 1, 0, 0, 1, 0};
    EXPECT_EQ(kernels().decode(codec.get(), b.pointers.data(), too_many.data(), 6, 64), -1);
    // A mark array without losses of data does not excuse a short block: five shards are fewer
    // than the codec's six.
    EXPECT_EQ(kernels().decode(codec.get(), b.pointers.data(), parity_only_lost.data(), 5, 64), -1);
  }

  TEST(kernel_selection, the_process_wide_set_is_the_chosen_variant) {
    // Fills the process-wide set first, since the comparisons below read fec_kernels directly.
    fec_select_kernels();
    const auto &chosen = fec_ops_of(fec_choose_variant(fec_detected_cpu_features())).codec;
    EXPECT_EQ(fec_kernels.encode, chosen.encode);
    EXPECT_EQ(fec_kernels.decode, chosen.decode);
    auto *codec = fec_codec_create(4, 2);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(fec_codec_create(200, 56), nullptr);
    fec_codec_release(codec);
  }

  INSTANTIATE_TEST_SUITE_P(variants, codec_test, testing::ValuesIn(all_variants()), variant_test_name);

}  // namespace
