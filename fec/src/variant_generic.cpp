// Built for the baseline instruction set: the variant every processor runs.
#include "codec_algorithms.h"
#include "variant_ops.h"

#include <cstring>

namespace {

  struct scalar_kernels {
    static void mul_add(std::uint8_t c, const std::uint8_t *x, std::uint8_t *y, std::size_t n) {
      // A zero coefficient contributes nothing to the sum, so y is left untouched.
      if (c == 0) {
        return;
      }
      std::size_t k = 0;
      if (c == 1) {
        // Multiplying by one is a plain xor, done 16 bytes at a time; memcpy lets x and y have any
        // alignment. With n = 40, two steps cover 32 bytes and the loop below does the last 8.
        for (; k + 16 <= n; k += 16) {
          std::uint64_t a[2], b[2];
          std::memcpy(a, x + k, 16);
          std::memcpy(b, y + k, 16);
          b[0] ^= a[0];
          b[1] ^= a[1];
          std::memcpy(y + k, b, 16);
        }
        for (; k < n; ++k) {
          y[k] ^= x[k];
        }
        return;
      }
      const std::uint8_t *products = fec_gf_mul_table[c];
      for (; k < n; ++k) {
        y[k] ^= products[x[k]];
      }
    }

    static void scale(std::uint8_t c, std::uint8_t *x, std::size_t n) {
      // One table row holds the products of c with every byte value, so each byte is replaced in
      // place by a single lookup, with no special case for c = 0 or 1.
      const std::uint8_t *products = fec_gf_mul_table[c];
      for (std::size_t k = 0; k < n; ++k) {
        x[k] = products[x[k]];
      }
    }

    static void encode_parity(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t **shards,
                              std::size_t n) {
      fec_detail::encode_parity_by_rows<scalar_kernels>(matrix, data_shards, parity_shards, shards, n);
    }
  };

}  // namespace

const fec_variant_ops fec_detail::generic_ops = {
  fec_detail::kernel_set<scalar_kernels>(),
  scalar_kernels::mul_add,
  scalar_kernels::scale,
};
