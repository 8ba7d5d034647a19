#pragma once
// A mutex whose lock may give up at a deadline (TimedLockable, so
// std::unique_lock takes it with a time point).
//
// std::timed_mutex would do the same, but on this toolchain its timed lock is
// pthread_mutex_clocklock, which the thread sanitizer does not intercept: it
// never sees such a lock taken, and reads every unlock after it as the unlock
// of a mutex nobody holds. A plain mutex and a condition variable with a
// deadline are seen through, so what the lock orders stays checked.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace sync_util {

  class deadline_mutex {
  public:
    deadline_mutex() = default;
    deadline_mutex(const deadline_mutex &) = delete;
    deadline_mutex &operator=(const deadline_mutex &) = delete;

    void lock() {
      std::unique_lock guard {state_};
      released_.wait(guard, [this] { return !held_; });
      held_ = true;
    }

    bool try_lock() {
      std::lock_guard guard {state_};
      return !std::exchange(held_, true);
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration> &deadline) {
      std::unique_lock guard {state_};
      if (!released_.wait_until(guard, deadline, [this] { return !held_; })) {
        return false;
      }
      held_ = true;
      return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period> &limit) {
      return try_lock_until(std::chrono::steady_clock::now() + limit);
    }

    // Notified under the state lock: a waiter that takes the mutex next may
    // destroy it as soon as it has it.
    void unlock() {
      std::lock_guard guard {state_};
      held_ = false;
      released_.notify_one();
    }

  private:
    std::mutex state_;
    std::condition_variable released_;
    bool held_ = false;
  };

}  // namespace sync_util
