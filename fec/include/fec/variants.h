#pragma once
// The kernel variants behind `fec_kernels` and the rule that picks one. Tests
// and benchmarks use this to run every variant the processor supports side by side.

#include "fec/fec.h"

#include <cstddef>
#include <cstdint>

enum class fec_variant { generic, ssse3, avx2, avx512 };

struct fec_variant_ops {
  fec_kernel_set codec;
  // y ^= c * x over n bytes.
  void (*row_mul_add)(std::uint8_t c, const std::uint8_t *x, std::uint8_t *y, std::size_t n);
  // x = c * x over n bytes.
  void (*row_scale)(std::uint8_t c, std::uint8_t *x, std::size_t n);
};

const fec_variant_ops &fec_ops_of(fec_variant variant);
const char *fec_variant_name(fec_variant variant);

// Processor features as reported by the processor, and whether the operating
// system has enabled the register state the wider ones need.
struct fec_cpu_features {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool os_saves_avx = false;     // XCR0 holds the SSE and AVX state
  bool os_saves_avx512 = false;  // XCR0 also holds the opmask and upper ZMM state
};

fec_variant fec_choose_variant(const fec_cpu_features &features);

// Read once before main.
const fec_cpu_features &fec_detected_cpu_features();

// Whether this processor can run the variant at all (the generic one always).
bool fec_variant_usable(fec_variant variant);
