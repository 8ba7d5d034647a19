#pragma once
// GF(2^8) arithmetic with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11D). Every product the codec computes is a lookup in these tables,
// which are built at compile time and never change.

#include <cstdint>

// fec_gf_mul_table[a][b] = a * b.
extern const std::uint8_t (&fec_gf_mul_table)[256][256];
// Nibble rows for the vector kernels: lo[a][n] = a * n, hi[a][n] = a * (16 * n).
// Each row is 16-byte aligned so that it loads as one aligned vector.
extern const std::uint8_t (&fec_gf_mul_lo_table)[256][16];
extern const std::uint8_t (&fec_gf_mul_hi_table)[256][16];
// Multiplicative inverse; entry 0 holds 0.
extern const std::uint8_t (&fec_gf_inv_table)[256];
