#pragma once
// Systematic Reed-Solomon erasure code over GF(2^8): D data shards of equal
// size are extended by P parity shards, and any D intact shards rebuild the
// block. The parity matrix is a Cauchy matrix that receivers rebuild from D
// and P alone, so its construction is part of the wire format.
//
// Every caller reaches the codec through `fec_kernels`, filled once at
// start-up by `fec_select_kernels` with the fastest variant this processor
// runs; all variants compute identical bytes.

#include <cstdint>

// One allocation: the three counts, then the P x D parity matrix (row i holds
// the coefficients of parity shard i), then a P x D scratch matrix for decoding.
struct fec_codec {
  std::int32_t data_shards;
  std::int32_t parity_shards;
  std::int32_t total_shards;
};

// The parity matrix directly behind the counts; its owner may overwrite it
// between creation and the first encode (the audio stream uses fixed rows).
inline std::uint8_t *fec_codec_parity_matrix(fec_codec *codec) {
  return reinterpret_cast<std::uint8_t *>(codec + 1);
}

struct fec_kernel_set {
  // Null when D + P > 255, D <= 0, P <= 0 or memory is exhausted.
  fec_codec *(*create)(std::int32_t data_shards, std::int32_t parity_shards);
  // Accepts null.
  void (*release)(fec_codec *codec);
  // Fills the P parity shards (behind the D data shards in `shards`) over the
  // first `block_size` bytes; -1 without touching anything when shard_count < D + P.
  std::int32_t (*encode)(fec_codec *codec, std::uint8_t **shards, std::int32_t shard_count, std::int32_t block_size);
  // Rebuilds the data shards whose mark is nonzero in place from intact
  // parity shards; -1 when the array is too short or too few parity shards survive.
  std::int32_t (*decode)(fec_codec *codec, std::uint8_t **shards, const std::uint8_t *marks, std::int32_t shard_count,
                         std::int32_t block_size);
};

// Empty until `fec_select_kernels` runs; written only by it.
extern fec_kernel_set fec_kernels;

// Chooses the variant by processor features (AVX-512F with AVX-512BW, else
// AVX2, else SSSE3, else generic). Called once at start-up before any thread
// that encodes exists.
void fec_select_kernels();

inline fec_codec *fec_codec_create(std::int32_t data_shards, std::int32_t parity_shards) {
  return fec_kernels.create(data_shards, parity_shards);
}

inline void fec_codec_release(fec_codec *codec) {
  fec_kernels.release(codec);
}

inline std::int32_t fec_codec_encode(fec_codec *codec, std::uint8_t **shards, std::int32_t shard_count,
                                     std::int32_t block_size) {
  return fec_kernels.encode(codec, shards, shard_count, block_size);
}

inline std::int32_t fec_codec_decode(fec_codec *codec, std::uint8_t **shards, const std::uint8_t *marks,
                                     std::int32_t shard_count, std::int32_t block_size) {
  return fec_kernels.decode(codec, shards, marks, shard_count, block_size);
}
