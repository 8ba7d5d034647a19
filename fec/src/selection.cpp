/*
 * Works out which vector instruction sets both the processor and the operating system support, and
 * picks the widest of four kernel variants from that. CPUID and XCR0 are read once into a shared
 * record, which the automatic choice and the usability query both consult. fec_select_kernels
 * copies the chosen variant's codec set into the global fec_kernels, which until then holds only
 * its initial value.
 */
#include "fec/variants.h"
#include "variant_ops.h"

#include <cpuid.h>

fec_kernel_set fec_kernels {};

namespace {

  // The xgetbv instruction faults unless the OSXSAVE bit is set, so detect() tests that bit before
  // calling this.
  std::uint64_t read_xcr0() {
    std::uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
  }

  fec_cpu_features detect() {
    fec_cpu_features f;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
      return f;
    }
    f.ssse3 = (ecx & bit_SSSE3) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    if ((ecx & bit_OSXSAVE) != 0) {
      const std::uint64_t xcr0 = read_xcr0();
      // SSE and AVX state (bits 1, 2); opmask, upper halves of ZMM0-15 and ZMM16-31 (bits 5-7).
      f.os_saves_avx = avx && (xcr0 & 0x06) == 0x06;
      // An XCR0 of 0x07 passes the AVX test but yields 0x06 here, not 0xE6, so AVX-512 stays off;
      // 0xE7 passes both.
      f.os_saves_avx512 = f.os_saves_avx && (xcr0 & 0xE6) == 0xE6;
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
      f.avx2 = avx && (ebx & bit_AVX2) != 0;
      f.avx512f = (ebx & bit_AVX512F) != 0;
      f.avx512bw = (ebx & bit_AVX512BW) != 0;
    }
    return f;
  }

  // Also read from other translation units' static initialisers, so it is
  // built on first use rather than in an order the linker picks.
  const fec_cpu_features &detected_features() {
    static const fec_cpu_features features = detect();
    return features;
  }

  // Read before main so that the choice never depends on when it is made.
  [[maybe_unused]] const fec_cpu_features &detected_before_main = detected_features();

  bool avx512_usable(const fec_cpu_features &f) {
    return f.avx512f && f.avx512bw && f.os_saves_avx512;
  }

  bool avx2_usable(const fec_cpu_features &f) {
    return f.avx2 && f.os_saves_avx;
  }

}  // namespace

fec_variant fec_choose_variant(const fec_cpu_features &features) {
  // Tested widest first, since a processor that passes this check normally passes the narrower
  // ones too.
  if (avx512_usable(features)) {
    return fec_variant::avx512;
  }
  if (avx2_usable(features)) {
    return fec_variant::avx2;
  }
  if (features.ssse3) {
    return fec_variant::ssse3;
  }
  return fec_variant::generic;
}

const fec_cpu_features &fec_detected_cpu_features() {
  return detected_features();
}

bool fec_variant_usable(fec_variant variant) {
  const fec_cpu_features &detected = detected_features();
  switch (variant) {
    case fec_variant::avx512:
      return avx512_usable(detected);
    case fec_variant::avx2:
      return avx2_usable(detected);
    case fec_variant::ssse3:
      return detected.ssse3;
    case fec_variant::generic:
      return true;
  }
  return false;
}

const fec_variant_ops &fec_ops_of(fec_variant variant) {
  switch (variant) {
    case fec_variant::avx512:
      return fec_detail::avx512_ops;
    case fec_variant::avx2:
      return fec_detail::avx2_ops;
    case fec_variant::ssse3:
      return fec_detail::ssse3_ops;
    case fec_variant::generic:
      // Shares the return below the switch, so a value outside the enumeration also gets the
      // generic table.
      break;
  }
  return fec_detail::generic_ops;
}

const char *fec_variant_name(fec_variant variant) {
  static constexpr const char *names[] = {"generic", "ssse3", "avx2", "avx512"};
  // Indexed by the enumerator's numeric value, so the names must stay in the enumeration's order.
  return names[static_cast<int>(variant)];
}

void fec_select_kernels() {
  fec_kernels = fec_ops_of(fec_choose_variant(detected_features())).codec;
}
