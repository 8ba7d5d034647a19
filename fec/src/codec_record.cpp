#include "codec_record.h"

#include "fec/gf.h"

#include <cstdlib>

namespace fec_detail {

  fec_codec *codec_create(std::int32_t data_shards, std::int32_t parity_shards) {
    // Parenthesised so that huge counts cannot overflow the sum.
    if (data_shards <= 0 || parity_shards <= 0 || data_shards > 255 - parity_shards) {
      return nullptr;
    }
    const std::size_t matrix_bytes = static_cast<std::size_t>(data_shards) * static_cast<std::size_t>(parity_shards);
    auto *codec = static_cast<fec_codec *>(std::calloc(1, sizeof(fec_codec) + 2 * matrix_bytes));
    if (codec == nullptr) {
      return nullptr;
    }
    codec->data_shards = data_shards;
    codec->parity_shards = parity_shards;
    codec->total_shards = data_shards + parity_shards;

    // Cauchy matrix over the disjoint sets {0 .. P-1} and {P .. P+D-1}: i XOR (P + j)
    // is never 0, so every coefficient is nonzero and every square submatrix invertible.
    std::uint8_t *matrix = fec_codec_parity_matrix(codec);
    for (std::int32_t i = 0; i < parity_shards; ++i) {
      for (std::int32_t j = 0; j < data_shards; ++j) {
        matrix[i * data_shards + j] = fec_gf_inv_table[i ^ (parity_shards + j)];
      }
    }
    return codec;
  }

  void codec_release(fec_codec *codec) {
    std::free(codec);
  }

}  // namespace fec_detail
