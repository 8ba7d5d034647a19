#include "conversion_threads.h"

#include <algorithm>
#include <thread>

namespace video {

  int machine_cores() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }

  bool conversion_ahead_fits(int encoder_threads, int cores) {
    return 2 * std::max(encoder_threads, 1) <= cores / 2;
  }

  int conversion_threads(int encoder_threads, int cores) {
    auto threads = std::max(encoder_threads, 1);
    if (conversion_ahead_fits(threads, cores)) {
      return threads;
    }
    return std::max(threads, std::min(2 * threads, cores));
  }

}  // namespace video
