/*
 * Works out how many threads convert colours for a software encoder, and whether they run beside
 * it.
 */
#include "conversion_threads.h"

#include <algorithm>
#include <thread>

namespace video {

  int machine_cores() {
    // The library may report 0 when the count is unknown.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }

  conversion_plan_t plan_conversion(int encoder_threads, int cores) {
    auto threads = std::max(encoder_threads, 1);
    // With 4 encoder threads, 16 cores convert ahead on 4 threads (8 <= 8), while 12 cores take
    // turns on 8.
    if (2 * threads <= cores / 2) {
      return {true, threads};
    }
    return {false, std::max(threads, std::min(2 * threads, cores))};
  }

}  // namespace video
