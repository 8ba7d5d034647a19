#pragma once
// Encoding and decoding written once over a variant's row kernels. Each
// variant's translation unit instantiates these with its own kernel type, so
// the instances compiled for wider instruction sets never leak into the others.

#include "codec_record.h"
#include "fec/gf.h"

#include <cstring>

namespace fec_detail {

  // Local copies of the record accessors: functions with external linkage
  // built here for a wider instruction set could replace the baseline copies
  // at link time, so everything these templates call has internal linkage.
  static inline std::uint8_t *matrix_of(fec_codec *codec) {
    return reinterpret_cast<std::uint8_t *>(codec + 1);
  }

  // Kernels provides:
  //   mul_add(c, x, y, n)                      y ^= c * x
  //   scale(c, x, n)                           x = c * x
  //   encode_parity(matrix, D, P, shards, n)   all P parity rows over n bytes
  template <class Kernels>
  std::int32_t encode(fec_codec *codec, std::uint8_t **shards, std::int32_t shard_count, std::int32_t block_size) {
    if (shard_count < codec->total_shards || block_size < 0) {
      return -1;
    }
    if (block_size == 0) {
      return 0;
    }
    Kernels::encode_parity(matrix_of(codec), codec->data_shards, codec->parity_shards, shards,
                           static_cast<std::size_t>(block_size));
    return 0;
  }

  // The textbook form: clear each parity row, then accumulate every data shard into it.
  template <class Kernels>
  void encode_parity_by_rows(const std::uint8_t *matrix, int data_shards, int parity_shards, std::uint8_t **shards,
                             std::size_t n) {
    for (int i = 0; i < parity_shards; ++i) {
      std::uint8_t *parity = shards[data_shards + i];
      std::memset(parity, 0, n);
      for (int j = 0; j < data_shards; ++j) {
        Kernels::mul_add(matrix[i * data_shards + j], shards[j], parity, n);
      }
    }
  }

  template <class Kernels>
  std::int32_t decode(fec_codec *codec, std::uint8_t **shards, const std::uint8_t *marks, std::int32_t shard_count,
                      std::int32_t block_size) {
    if (shard_count < codec->total_shards || block_size < 0) {
      return -1;
    }
    const int data_shards = codec->data_shards;
    const int parity_shards = codec->parity_shards;
    const std::uint8_t *matrix = matrix_of(codec);
    std::uint8_t *scratch = matrix_of(codec) + data_shards * parity_shards;
    const std::size_t n = static_cast<std::size_t>(block_size);

    int lost[255];
    int rows[255];
    int count = 0;
    for (int j = 0; j < data_shards; ++j) {
      if (marks[j] != 0) {
        lost[count++] = j;
      }
    }
    if (count == 0) {
      return 0;
    }

    // Only the P parity rows exist in the matrix, so the search stops there
    // even when the caller passes a longer shard array.
    int next_parity = 0;
    for (int k = 0; k < count; ++k) {
      while (next_parity < parity_shards && marks[data_shards + next_parity] != 0) {
        ++next_parity;
      }
      if (next_parity == parity_shards) {
        return -1;
      }
      rows[k] = next_parity;
      std::memcpy(shards[lost[k]], shards[data_shards + next_parity], n);
      ++next_parity;
    }

    for (int k = 0; k < count; ++k) {
      for (int c = 0; c < count; ++c) {
        scratch[k * count + c] = matrix[rows[k] * data_shards + lost[c]];
      }
    }

    for (int k = 0; k < count; ++k) {
      for (int j = 0; j < data_shards; ++j) {
        if (marks[j] == 0) {
          Kernels::mul_add(matrix[rows[k] * data_shards + j], shards[j], shards[lost[k]], n);
        }
      }
    }

    // Gauss-Jordan without row exchanges: every leading submatrix of a
    // Cauchy matrix is invertible, so no pivot is zero.
    for (int p = 0; p < count; ++p) {
      std::uint8_t *pivot_row = scratch + p * count;
      const std::uint8_t inverse = fec_gf_inv_table[pivot_row[p]];
      for (int c = 0; c < count; ++c) {
        pivot_row[c] = fec_gf_mul_table[inverse][pivot_row[c]];
      }
      Kernels::scale(inverse, shards[lost[p]], n);
      for (int r = p + 1; r < count; ++r) {
        std::uint8_t *row = scratch + r * count;
        const std::uint8_t factor = row[p];
        for (int c = 0; c < count; ++c) {
          row[c] ^= fec_gf_mul_table[factor][pivot_row[c]];
        }
        Kernels::mul_add(factor, shards[lost[p]], shards[lost[r]], n);
      }
    }
    for (int p = count - 1; p > 0; --p) {
      for (int r = 0; r < p; ++r) {
        std::uint8_t *row = scratch + r * count;
        const std::uint8_t factor = row[p];
        row[p] = 0;
        Kernels::mul_add(factor, shards[lost[p]], shards[lost[r]], n);
      }
    }
    return 0;
  }

  template <class Kernels>
  constexpr fec_kernel_set kernel_set() {
    return {codec_create, codec_release, encode<Kernels>, decode<Kernels>};
  }

}  // namespace fec_detail
