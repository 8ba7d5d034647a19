// Compiled with -mavx2.
#include "codec_algorithms.h"
#include "variant_ops.h"
#include "vector_kernels.h"

#include <immintrin.h>

namespace {

  struct v256 {
    using vec = __m256i;
    static constexpr std::size_t width = 32;
    static constexpr int max_rows = 4;
    // Equal to max_rows, so every group size takes two vectors (64 bytes) per step; four rows then
    // need eight of the sixteen ymm registers for sums.
    static constexpr int paired_rows = 4;

    static vec load(const std::uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(std::uint8_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    // The pointer must be 16-byte aligned. Both lanes get the same row because the byte shuffle
    // cannot reach across lanes.
    static vec row(const std::uint8_t *p) {
      return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(p)));
    }
    static vec nibble_mask() { return _mm256_set1_epi8(0x0F); }
    static vec low_nibbles(vec x, vec mask) { return _mm256_and_si256(x, mask); }
    // There is no per-byte shift, so bits from the neighbouring byte slide in and the mask removes
    // them: bytes 0xAB, 0xCD shift to 0xDA in the first byte, leaving 0x0A.
    static vec high_nibbles(vec x, vec mask) { return _mm256_and_si256(_mm256_srli_epi64(x, 4), mask); }
    static vec lookup(vec table, vec nibbles) { return _mm256_shuffle_epi8(table, nibbles); }
    static vec xor2(vec a, vec b) { return _mm256_xor_si256(a, b); }
    static vec xor3(vec a, vec b, vec c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  };

  using kernels = fec_detail::vector_kernels<v256>;

}  // namespace

const fec_variant_ops fec_detail::avx2_ops = {
  fec_detail::kernel_set<kernels>(),
  kernels::mul_add,
  kernels::scale,
};
