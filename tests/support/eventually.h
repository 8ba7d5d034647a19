#pragma once
// Polls a condition until it holds or a deadline passes. The deadline only
// bounds the wait for a fault: a busy machine running the whole suite side by
// side may take many seconds for what takes milliseconds alone, so it is
// generous, and a test never reads speed from it.

#include <chrono>
#include <thread>

namespace test_support {

  inline constexpr std::chrono::milliseconds eventually_limit = std::chrono::seconds {30};

  template <class Predicate>
  bool eventually(Predicate predicate, std::chrono::milliseconds limit = eventually_limit,
                  std::chrono::milliseconds interval = std::chrono::milliseconds {20}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(interval);
    }
    return true;
  }

}  // namespace test_support
