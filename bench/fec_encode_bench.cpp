// Parity throughput of every erasure-codec variant this processor runs, next
// to Intel ISA-L's ec_encode_data on the same shards with its own Cauchy
// matrix. Throughput counts data bytes (D x shard size) per second.

#include "fec/fec.h"
#include "fec/variants.h"

#include <benchmark/benchmark.h>

#ifdef VELTRANE_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

  struct shape {
    int data, parity, size;
  };

  // Data shards, parity shards and bytes per shard; the last shape has 212 + 43 = 255 shards in
  // all.
  constexpr shape shapes[] = {{4, 2, 1400}, {30, 6, 1408}, {212, 43, 1408}};

  struct shards_t {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::uint8_t *> pointers;

    // The seed depends only on the shape (30+6 gives 30006), so each kernel encodes the same
    // bytes. Parity buffers start as zeros. The pointers list data shards first, then parity, and
    // refer to this object's own buffers, so a copied object would still point into the original.
    explicit shards_t(const shape &s): buffers(s.data + s.parity, std::vector<std::uint8_t>(s.size)) {
      std::mt19937 random(s.data * 1000 + s.parity);
      for (int j = 0; j < s.data; ++j) {
        for (auto &b : buffers[j]) b = static_cast<std::uint8_t>(random());
      }
      for (auto &b : buffers) pointers.push_back(b.data());
    }
  };

  void encode_with_variant(benchmark::State &state, fec_variant variant, shape s) {
    const auto &ops = fec_ops_of(variant).codec;
    shards_t shards(s);
    fec_codec *codec = ops.create(s.data, s.parity);
    for (auto _ : state) {
      // The third argument is the total shard count, not the data count: the codec reads the first
      // part of the pointer list and writes the rest.
      ops.encode(codec, shards.pointers.data(), s.data + s.parity, s.size);
      benchmark::DoNotOptimize(shards.pointers[s.data][0]);
      // Forces the parity writes to count as observable, so the compiler cannot drop or hoist the
      // encode.
      benchmark::ClobberMemory();
    }
    ops.release(codec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.data * s.size);
  }

#ifdef VELTRANE_HAVE_ISAL
  void encode_with_isal(benchmark::State &state, shape s) {
    shards_t shards(s);
    std::vector<unsigned char> matrix((s.data + s.parity) * s.data);
    // ISA-L expands each matrix coefficient into a 32-byte table, so 30+6 needs 32 * 30 * 6 = 5760
    // bytes.
    std::vector<unsigned char> tables(32 * s.data * s.parity);
    gf_gen_cauchy1_matrix(matrix.data(), s.data + s.parity, s.data);
    // The first D rows of the matrix are the identity, which only reproduces the data. Encoding
    // starts after them: for 30+6 that skips 900 of 1080 bytes.
    ec_init_tables(s.data, s.parity, matrix.data() + s.data * s.data, tables.data());
    for (auto _ : state) {
      ec_encode_data(s.size, s.data, s.parity, tables.data(), shards.pointers.data(),
                     shards.pointers.data() + s.data);
      benchmark::DoNotOptimize(shards.pointers[s.data][0]);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.data * s.size);
  }
#endif

  // Gives names such as fec_encode/30+6x1408/isa-l, which a benchmark filter can select by shape
  // or kernel.
  std::string name_of(const shape &s, const char *kernel) {
    return "fec_encode/" + std::to_string(s.data) + "+" + std::to_string(s.parity) + "x" + std::to_string(s.size) +
           "/" + kernel;
  }

  // Initialising this constant runs the registration before main, where the benchmark library
  // looks up what to run.
  const bool registered = [] {
    for (const auto &s : shapes) {
      for (auto v : {fec_variant::generic, fec_variant::ssse3, fec_variant::avx2, fec_variant::avx512}) {
        // A variant the processor cannot run is left out, since executing it could stop the
        // program with an illegal instruction.
        if (fec_variant_usable(v)) {
          benchmark::RegisterBenchmark(name_of(s, fec_variant_name(v)).c_str(), encode_with_variant, v, s);
        }
      }
#ifdef VELTRANE_HAVE_ISAL
      benchmark::RegisterBenchmark(name_of(s, "isa-l").c_str(), encode_with_isal, s);
#endif
    }
    return true;
  }();

}  // namespace

BENCHMARK_MAIN();
