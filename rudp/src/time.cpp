#include "rudp/rudp.h"

#include <ctime>

// The monotonic clock: a wall-clock step (NTP, a user changing the date)
// would otherwise look like seconds of silence and drop every peer. Only the
// low 32 bits of milliseconds are used, as on the wire.
std::uint32_t rudp_time_get() {
  timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u);
}

std::uint32_t rudp_clock_monotonic(void *) {
  return rudp_time_get();
}

int rudp_initialize() {
  return 0;
}
