/*
 * Supplies the parameter list, test names and base fixture with which a suite repeats its tests
 * for each kernel variant.
 */
#pragma once
// Runs a test once per kernel variant this processor can execute.

#include "fec/variants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::vector<fec_variant> all_variants() {
  return {fec_variant::generic, fec_variant::ssse3, fec_variant::avx2, fec_variant::avx512};
}

inline std::string variant_test_name(const testing::TestParamInfo<fec_variant> &info) {
  return fec_variant_name(info.param);
}

class per_variant: public testing::TestWithParam<fec_variant> {
protected:
  // Skipping here keeps the test body from running unsupported instructions; a derived fixture
  // with its own SetUp must call this one.
  void SetUp() override {
    if (!fec_variant_usable(GetParam())) {
      GTEST_SKIP() << fec_variant_name(GetParam()) << " is not supported by this processor";
    }
  }
  const fec_kernel_set &kernels() const { return fec_ops_of(GetParam()).codec; }
};
