// Compiled with -mavx512f -mavx512bw.

// GCC 12's AVX-512 intrinsics seed their results from a deliberately
// uninitialised vector and then warn about it (fixed in later releases).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec_algorithms.h"
#include "variant_ops.h"
#include "vector_kernels.h"

#include <immintrin.h>

namespace {

  struct v512 {
    using vec = __m512i;
    static constexpr std::size_t width = 64;
    static constexpr int max_rows = 8;
    static constexpr int paired_rows = 8;

    static vec load(const std::uint8_t *p) { return _mm512_loadu_si512(p); }
    static void store(std::uint8_t *p, vec v) { _mm512_storeu_si512(p, v); }
    static vec row(const std::uint8_t *p) {
      return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i *>(p)));
    }
    static vec nibble_mask() { return _mm512_set1_epi8(0x0F); }
    static vec low_nibbles(vec x, vec mask) { return _mm512_and_si512(x, mask); }
    static vec high_nibbles(vec x, vec mask) { return _mm512_and_si512(_mm512_srli_epi64(x, 4), mask); }
    static vec lookup(vec table, vec nibbles) { return _mm512_shuffle_epi8(table, nibbles); }
    static vec xor2(vec a, vec b) { return _mm512_xor_si512(a, b); }
    // 0x96 is the truth table of a ^ b ^ c.
    static vec xor3(vec a, vec b, vec c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  };

  using kernels = fec_detail::vector_kernels<v512>;

}  // namespace

const fec_variant_ops fec_detail::avx512_ops = {
  fec_detail::kernel_set<kernels>(),
  kernels::mul_add,
  kernels::scale,
};
