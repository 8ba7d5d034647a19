#pragma once
// One operation table per variant, each defined in the translation unit
// compiled for its instruction set.

#include "fec/variants.h"

namespace fec_detail {

  extern const fec_variant_ops generic_ops;
  extern const fec_variant_ops ssse3_ops;
  extern const fec_variant_ops avx2_ops;
  extern const fec_variant_ops avx512_ops;

}  // namespace fec_detail
