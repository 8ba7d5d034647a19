// Compiled with -mssse3.
#include "codec_algorithms.h"
#include "variant_ops.h"
#include "vector_kernels.h"

#include <immintrin.h>

namespace {

  struct v128 {
    using vec = __m128i;
    static constexpr std::size_t width = 16;
    static constexpr int max_rows = 4;
    // With four rows and two vectors per step, eight sums stay live, leaving the other eight xmm
    // registers of x86-64 for nibbles, tables and the mask.
    static constexpr int paired_rows = 4;

    static vec load(const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(std::uint8_t *p, vec v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    // A row fills the whole vector, so nothing is repeated, but the load still faults if p is not
    // 16-byte aligned.
    static vec row(const std::uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
    static vec nibble_mask() { return _mm_set1_epi8(0x0F); }
    static vec low_nibbles(vec x, vec mask) { return _mm_and_si128(x, mask); }
    static vec high_nibbles(vec x, vec mask) { return _mm_and_si128(_mm_srli_epi64(x, 4), mask); }
    // Indices must already be masked to 0-15: the shuffle writes zero for an index byte whose top
    // bit is set, so an unmasked 0x83 would give 0 instead of entry 3.
    static vec lookup(vec table, vec nibbles) { return _mm_shuffle_epi8(table, nibbles); }
    static vec xor2(vec a, vec b) { return _mm_xor_si128(a, b); }
    static vec xor3(vec a, vec b, vec c) { return _mm_xor_si128(_mm_xor_si128(a, b), c); }
  };

  using kernels = fec_detail::vector_kernels<v128>;

}  // namespace

const fec_variant_ops fec_detail::ssse3_ops = {
  fec_detail::kernel_set<kernels>(),
  kernels::mul_add,
  kernels::scale,
};
