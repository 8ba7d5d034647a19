/*
 * Holds each kernel variant to the results of the generic one, first on single rows and then on
 * whole encodes, and checks how a variant is chosen from processor and operating system features.
 * Both sides start from identical copies of the data, and whole buffers are compared, so a stray
 * write inside a buffer counts as a difference too. When the variant under test is the generic
 * one, the comparison is with itself, so absolute results have to be checked elsewhere.
 */
#include "fec/fec.h"
#include "variants_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

  using bytes = std::vector<std::uint8_t>;

  class kernels_test: public per_variant {};

  TEST_P(kernels_test, row_kernels_match_the_generic_ones_for_every_coefficient) {
    const auto &generic = fec_ops_of(fec_variant::generic);
    const auto &ops = fec_ops_of(GetParam());
    std::mt19937 random(1);
    // The furthest row ends at 3 + 1 + 200 = 204, so there are at least 96 bytes behind it in
    // which an overrun would show.
    bytes source(300), target(300);
    std::generate(source.begin(), source.end(), random);
    std::generate(target.begin(), target.end(), random);

    for (unsigned c = 0; c < 256; ++c) {
      // Starts with the empty row and goes through each tail length: 200 is three 64-byte vectors
      // and 8 bytes over.
      for (std::size_t n = 0; n <= 200; ++n) {
        // Odd start addresses so that no access happens to be aligned.
        for (std::size_t offset : {std::size_t(0), std::size_t(3)}) {
          bytes expected = target, actual = target;
          // The source starts one byte after the target, so the two never share an alignment.
          generic.row_mul_add(c, source.data() + offset + 1, expected.data() + offset, n);
          ops.row_mul_add(c, source.data() + offset + 1, actual.data() + offset, n);
          ASSERT_EQ(actual, expected) << "mul_add c=" << c << " n=" << n << " offset=" << offset;

          expected = target;
          actual = target;
          // Scaling works in place, so both buffers are reset to the same bytes before it.
          generic.row_scale(c, expected.data() + offset, n);
          ops.row_scale(c, actual.data() + offset, n);
          ASSERT_EQ(actual, expected) << "scale c=" << c << " n=" << n << " offset=" << offset;
        }
      }
    }
  }

  TEST_P(kernels_test, parity_matches_the_generic_variant_for_odd_sizes) {
    const auto &generic = fec_ops_of(fec_variant::generic).codec;
    const auto &codec = fec_ops_of(GetParam()).codec;
    std::mt19937 random(2);
    struct shape {
      int d, p;
    };
    // Parity counts around every variant's row-group width.
    const shape shapes[] = {{4, 2}, {30, 6}, {10, 7}, {20, 13}, {17, 25}, {212, 43}, {1, 1}};
    for (const auto &s : shapes) {
      // Sizes on either side of 16, 32 and 64 bytes reach the tail code. 1408 is exactly 22
      // vectors of 64, while 1040 leaves 16 bytes after 16 of them.
      for (int size : {1, 15, 17, 31, 33, 63, 65, 1040, 1408}) {
        std::vector<bytes> shards(s.d + s.p, bytes(size + 1));
        for (int j = 0; j < s.d; ++j) std::generate(shards[j].begin(), shards[j].end(), random);
        // Copied before either encode, so each side writes parity into buffers of its own.
        auto reference = shards;
        std::vector<std::uint8_t *> pointers, reference_pointers;
        // Start one byte in so that every shard is misaligned.
        for (auto &x : shards) pointers.push_back(x.data() + 1);
        for (auto &x : reference) reference_pointers.push_back(x.data() + 1);

        fec_codec *a = generic.create(s.d, s.p);
        fec_codec *b = codec.create(s.d, s.p);
        ASSERT_EQ(generic.encode(a, reference_pointers.data(), s.d + s.p, size), 0);
        ASSERT_EQ(codec.encode(b, pointers.data(), s.d + s.p, size), 0);
        generic.release(a);
        codec.release(b);
        // Also compares the byte in front of each shard, which neither encode should touch.
        ASSERT_EQ(shards, reference) << s.d << "+" << s.p << " size " << size;
      }
    }
  }

  TEST(kernel_selection, follows_processor_and_operating_system_support) {
    struct selection_case {
      const char *name;
      fec_cpu_features features;
      fec_variant expected;
    };
    // The arguments are bare booleans in the order of the assignments below; swapping two would
    // still compile.
    auto features = [](bool ssse3, bool avx2, bool f, bool bw, bool os_avx, bool os_avx512) {
      fec_cpu_features x;
      x.ssse3 = ssse3;
      x.avx2 = avx2;
      x.avx512f = f;
      x.avx512bw = bw;
      x.os_saves_avx = os_avx;
      x.os_saves_avx512 = os_avx512;
      return x;
    };
    // A wide variant needs both the instructions and an operating system that saves its registers.
    // Without either, the choice falls to the next one down, and AVX2 is taken even when SSSE3 is
    // not reported.
    const selection_case table[] = {
      {"everything", features(true, true, true, true, true, true), fec_variant::avx512},
      {"AVX-512F without BW", features(true, true, true, false, true, true), fec_variant::avx2},
      {"AVX-512 state not saved", features(true, true, true, true, true, false), fec_variant::avx2},
      {"AVX state not saved", features(true, true, true, true, false, false), fec_variant::ssse3},
      {"SSSE3 only", features(true, false, false, false, true, false), fec_variant::ssse3},
      {"nothing", features(false, false, false, false, false, false), fec_variant::generic},
      {"AVX2 without SSSE3", features(false, true, false, false, true, false), fec_variant::avx2},
    };
    for (const auto &c : table) {
      EXPECT_EQ(fec_choose_variant(c.features), c.expected) << c.name;
    }
    // The choice and the usability check must agree on the machine running the test.
    EXPECT_TRUE(fec_variant_usable(fec_choose_variant(fec_detected_cpu_features())));
  }

  INSTANTIATE_TEST_SUITE_P(variants, kernels_test, testing::ValuesIn(all_variants()), variant_test_name);

}  // namespace
