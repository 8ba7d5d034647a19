// The deadline mutex behind the supervision channel's senders and the
// process runner's child table.
#include "foundation/deadline_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

  using clock = std::chrono::steady_clock;
  using sync_util::deadline_mutex;

  TEST(DeadlineMutex, ATimedLockGivesUpAtItsDeadlineWhileAnotherThreadHoldsIt) {
    deadline_mutex mutex;
    std::unique_lock held {mutex};
    auto attempt = std::async(std::launch::async, [&mutex] {
      const auto deadline = clock::now() + 100ms;
      std::unique_lock lock {mutex, deadline};
      return std::pair {lock.owns_lock(), clock::now() >= deadline};
    });
    const auto [locked, waited_out] = attempt.get();
    EXPECT_FALSE(locked);
    EXPECT_TRUE(waited_out);
    EXPECT_FALSE(std::async(std::launch::async, [&mutex] { return mutex.try_lock(); }).get());
  }

  TEST(DeadlineMutex, AWaiterTakesTheMutexWhenItIsReleased) {
    deadline_mutex mutex;
    std::unique_lock held {mutex};
    std::atomic<bool> waiting {false};
    auto attempt = std::async(std::launch::async, [&] {
      waiting = true;
      // Long enough that only the release, not the deadline, can end the wait.
      const auto deadline = clock::now() + 60s;
      std::unique_lock lock {mutex, deadline};
      return lock.owns_lock() && clock::now() < deadline;
    });
    while (!waiting) {
      std::this_thread::yield();
    }
    held.unlock();
    EXPECT_TRUE(attempt.get());
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }

  // Every way in guards the same plain counter; the thread sanitizer checks
  // that each holder sees the one before it.
  TEST(DeadlineMutex, TimedUntimedAndTryLocksExcludeEachOther) {
    deadline_mutex mutex;
    long counter = 0;
    constexpr int rounds = 2000;
    const auto add = [&](auto take) {
      for (int round = 0; round < rounds;) {
        if (take()) {
          ++counter;
          mutex.unlock();
          ++round;
        }
      }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(add, [&] { return mutex.try_lock_until(clock::now() + 10s); });
    threads.emplace_back(add, [&] { return mutex.try_lock_for(10s); });
    threads.emplace_back(add, [&] { return mutex.try_lock(); });
    threads.emplace_back(add, [&] {
      mutex.lock();
      return true;
    });
    for (auto &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(counter, 4 * rounds);
  }

}  // namespace
