#include "fec/gf.h"

namespace {

  constexpr unsigned polynomial = 0x11D;

  // Carry-less product reduced as it is formed, so no intermediate exceeds 9 bits.
  constexpr unsigned multiply(unsigned a, unsigned b) {
    unsigned product = 0;
    for (; b != 0; b >>= 1) {
      if (b & 1) {
        product ^= a;
      }
      a <<= 1;
      if (a & 0x100) {
        a ^= polynomial;
      }
    }
    return product;
  }

  static_assert(multiply(0x80, 0x02) == 0x1D);
  static_assert(multiply(0x8E, 0x02) == 0x01);

  struct tables_t {
    alignas(64) std::uint8_t mul[256][256];
    alignas(16) std::uint8_t lo[256][16];
    alignas(16) std::uint8_t hi[256][16];
    std::uint8_t inv[256];
  };

  // 2 generates the multiplicative group of this field, so every nonzero
  // product is exp[log a + log b]; filling the big table that way keeps the
  // compile-time evaluation short.
  constexpr tables_t make_tables() {
    std::uint8_t exp[512] {};
    std::uint8_t log[256] {};
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x = multiply(x, 2);
    }

    tables_t t {};
    for (unsigned a = 1; a < 256; ++a) {
      const unsigned log_a = log[a];
      for (unsigned b = 1; b < 256; ++b) {
        t.mul[a][b] = exp[log_a + log[b]];
      }
      for (unsigned n = 0; n < 16; ++n) {
        t.lo[a][n] = t.mul[a][n];
        t.hi[a][n] = t.mul[a][n << 4];
      }
      t.inv[a] = exp[255 - log_a];
    }
    return t;
  }

  constexpr tables_t tables = make_tables();

  static_assert(tables.mul[0x80][0x02] == 0x1D);
  static_assert(tables.inv[0x8E] == 0x02);

}  // namespace

const std::uint8_t (&fec_gf_mul_table)[256][256] = tables.mul;
const std::uint8_t (&fec_gf_mul_lo_table)[256][16] = tables.lo;
const std::uint8_t (&fec_gf_mul_hi_table)[256][16] = tables.hi;
const std::uint8_t (&fec_gf_inv_table)[256] = tables.inv;
