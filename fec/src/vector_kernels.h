#pragma once
// Row kernels and the parity encoder over one vector width. V supplies the
// vector type and a handful of operations; each variant's translation unit
// (compiled for its instruction set) instantiates these with its own V.
//
// A product c * b is looked up as lo[c][b & 15] ^ hi[c][b >> 4]: the two
// 16-byte nibble rows of c are repeated in every 16-byte lane and a byte
// shuffle does sixteen lookups at once.
//
// V provides:
//   vec, width
//   max_rows                    parity rows computed per pass over the data
//   paired_rows                 largest group that handles two vectors per step
//   load(p) / store(p, v)       unaligned
//   row(p)                      aligned 16-byte row repeated in every lane
//   nibble_mask()
//   low_nibbles(x, mask), high_nibbles(x, mask)
//   lookup(row, nibbles)        byte shuffle within lanes
//   xor2(a, b), xor3(a, b, c)

#include "fec/gf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fec_detail {

  template <class V>
  struct vector_kernels {
    using vec = typename V::vec;
    static constexpr std::size_t width = V::width;

    static void mul_add(std::uint8_t c, const std::uint8_t *x, std::uint8_t *y, std::size_t n) {
      if (c == 0) {
        return;
      }
      std::size_t k = 0;
      if (c == 1) {
        for (; k + width <= n; k += width) {
          V::store(y + k, V::xor2(V::load(y + k), V::load(x + k)));
        }
        for (; k < n; ++k) {
          y[k] ^= x[k];
        }
        return;
      }
      const vec lo = V::row(fec_gf_mul_lo_table[c]);
      const vec hi = V::row(fec_gf_mul_hi_table[c]);
      const vec mask = V::nibble_mask();
      for (; k + 4 * width <= n; k += 4 * width) {
        const vec x0 = V::load(x + k);
        const vec x1 = V::load(x + k + width);
        const vec x2 = V::load(x + k + 2 * width);
        const vec x3 = V::load(x + k + 3 * width);
        V::store(y + k, product_into(V::load(y + k), lo, hi, mask, x0));
        V::store(y + k + width, product_into(V::load(y + k + width), lo, hi, mask, x1));
        V::store(y + k + 2 * width, product_into(V::load(y + k + 2 * width), lo, hi, mask, x2));
        V::store(y + k + 3 * width, product_into(V::load(y + k + 3 * width), lo, hi, mask, x3));
      }
      for (; k + width <= n; k += width) {
        V::store(y + k, product_into(V::load(y + k), lo, hi, mask, V::load(x + k)));
      }
      const std::uint8_t *products = fec_gf_mul_table[c];
      for (; k < n; ++k) {
        y[k] ^= products[x[k]];
      }
    }

    static void scale(std::uint8_t c, std::uint8_t *x, std::size_t n) {
      const vec lo = V::row(fec_gf_mul_lo_table[c]);
      const vec hi = V::row(fec_gf_mul_hi_table[c]);
      const vec mask = V::nibble_mask();
      std::size_t k = 0;
      for (; k + 2 * width <= n; k += 2 * width) {
        const vec x0 = V::load(x + k);
        const vec x1 = V::load(x + k + width);
        V::store(x + k, product(lo, hi, mask, x0));
        V::store(x + k + width, product(lo, hi, mask, x1));
      }
      for (; k + width <= n; k += width) {
        V::store(x + k, product(lo, hi, mask, V::load(x + k)));
      }
      const std::uint8_t *products = fec_gf_mul_table[c];
      for (; k < n; ++k) {
        x[k] = products[x[k]];
      }
    }

    // Several parity rows at once: each data vector is loaded and split into
    // nibbles once and feeds every row of the group, and the parity vectors
    // stay in registers until they are stored. This computes exactly the bytes
    // of clearing each parity row and multiply-accumulating every data shard
    // into it, with far fewer passes over the data.
    static void encode_parity(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t **shards,
                              std::size_t n) {
      // The group's nibble rows in the order the inner loop reads them, so
      // that it never has to look a coefficient up (at most 32 KiB for 4 rows).
      alignas(64) std::uint8_t rows[V::max_rows * 255 * 32];
      for (int first = 0; first < parity_shards; first += V::max_rows) {
        const int count = parity_shards - first < V::max_rows ? parity_shards - first : V::max_rows;
        const std::uint8_t *group = matrix + first * data_shards;
        std::uint8_t *out = rows;
        for (int j = 0; j < data_shards; ++j) {
          for (int r = 0; r < count; ++r, out += 32) {
            const std::uint8_t c = group[r * data_shards + j];
            std::memcpy(out, fec_gf_mul_lo_table[c], 16);
            std::memcpy(out + 16, fec_gf_mul_hi_table[c], 16);
          }
        }
        encode_group_dispatch(count, rows, group, data_shards, shards, shards + data_shards + first, n);
      }
    }

  private:
    static vec product(vec lo, vec hi, vec mask, vec x) {
      return V::xor2(V::lookup(lo, V::low_nibbles(x, mask)), V::lookup(hi, V::high_nibbles(x, mask)));
    }

    static vec product_into(vec y, vec lo, vec hi, vec mask, vec x) {
      return V::xor3(y, V::lookup(lo, V::low_nibbles(x, mask)), V::lookup(hi, V::high_nibbles(x, mask)));
    }

    // Adds data shard j's contribution to every row of the group; the first
    // shard initialises the sums instead.
    template <int Rows, int Vectors, bool First>
    static void accumulate(vec (&sum)[Rows][Vectors], const std::uint8_t *rows, const std::uint8_t *x, vec mask) {
      vec low[Vectors], high[Vectors];
#pragma GCC unroll 4
      for (int v = 0; v < Vectors; ++v) {
        const vec loaded = V::load(x + v * width);
        low[v] = V::low_nibbles(loaded, mask);
        high[v] = V::high_nibbles(loaded, mask);
      }
#pragma GCC unroll 16
      for (int r = 0; r < Rows; ++r) {
        const vec lo = V::row(rows + 32 * r);
        const vec hi = V::row(rows + 32 * r + 16);
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) {
          if constexpr (First) {
            sum[r][v] = V::xor2(V::lookup(lo, low[v]), V::lookup(hi, high[v]));
          } else {
            sum[r][v] = V::xor3(sum[r][v], V::lookup(lo, low[v]), V::lookup(hi, high[v]));
          }
        }
      }
    }

    // Vectors: how many consecutive data vectors share one load of each
    // coefficient's nibble rows; more amortises the table loads but needs
    // Rows x Vectors accumulator registers.
    template <int Rows, int Vectors>
    static std::size_t encode_columns(const std::uint8_t *rows, int data_shards, std::uint8_t *const *data,
                                      std::uint8_t *const *parity, std::size_t k, std::size_t n) {
      const vec mask = V::nibble_mask();
      for (; k + Vectors * width <= n; k += Vectors * width) {
        vec sum[Rows][Vectors];
        accumulate<Rows, Vectors, true>(sum, rows, data[0] + k, mask);
        for (int j = 1; j < data_shards; ++j) {
          accumulate<Rows, Vectors, false>(sum, rows + j * Rows * 32, data[j] + k, mask);
        }
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
          for (int v = 0; v < Vectors; ++v) {
            V::store(parity[r] + k + v * width, sum[r][v]);
          }
        }
      }
      return k;
    }

    template <int Rows>
    static void encode_group(const std::uint8_t *rows, const std::uint8_t *matrix, int data_shards,
                             std::uint8_t *const *data, std::uint8_t *const *parity, std::size_t n) {
      std::size_t k = 0;
      if constexpr (Rows <= V::paired_rows) {
        k = encode_columns<Rows, 2>(rows, data_shards, data, parity, k, n);
      }
      k = encode_columns<Rows, 1>(rows, data_shards, data, parity, k, n);
      if (k < n && n >= width) {
        // Parity is computed from the data alone, never accumulated into, so
        // the bytes left over can be covered by one more vector that overlaps
        // the previous one; the overlap is written twice with the same values.
        encode_columns<Rows, 1>(rows, data_shards, data, parity, n - width, n);
        return;
      }
      for (; k < n; ++k) {
        for (int r = 0; r < Rows; ++r) {
          const std::uint8_t *coefficients = matrix + r * data_shards;
          std::uint8_t p = 0;
          for (int j = 0; j < data_shards; ++j) {
            p ^= fec_gf_mul_table[coefficients[j]][data[j][k]];
          }
          parity[r][k] = p;
        }
      }
    }

    template <int Rows = 1>
    static void encode_group_dispatch(int count, const std::uint8_t *rows, const std::uint8_t *matrix,
                                      int data_shards, std::uint8_t *const *data, std::uint8_t *const *parity,
                                      std::size_t n) {
      if constexpr (Rows < V::max_rows) {
        if (count != Rows) {
          encode_group_dispatch<Rows + 1>(count, rows, matrix, data_shards, data, parity, n);
          return;
        }
      }
      encode_group<Rows>(rows, matrix, data_shards, data, parity, n);
    }
  };

}  // namespace fec_detail
