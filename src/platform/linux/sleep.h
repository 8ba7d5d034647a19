#pragma once

#include <chrono>

namespace platf {

  // nanosleep for the whole duration: after a signal it sleeps the rest.
  // Returns at once for zero or negative durations.
  void sleep_resuming(std::chrono::nanoseconds duration);

}  // namespace platf
