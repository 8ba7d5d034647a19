#pragma once
// Bounded first-in first-out queue shared between threads. A full queue is
// emptied before the next element goes in: a consumer that falls behind loses
// its whole backlog at once, and the queue never grows past its capacity.

#include "foundation/slot_status.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace safe {

  template <class T>
  class queue_t {
  public:
    using status_t = taken_t<T>;

    explicit queue_t(std::int32_t max_elements): max_elements_(max_elements) {}
    queue_t(const queue_t &) = delete;
    queue_t &operator=(const queue_t &) = delete;

    // Builds the element in place; on a closed queue nothing is built.
    template <class... Args>
    void push(Args &&...args) {
      std::lock_guard lock {mutex_};
      if (!open_) {
        return;
      }
      if (static_cast<std::int64_t>(elements_.size()) >= max_elements_) {
        elements_.clear();
      }
      elements_.emplace_back(std::forward<Args>(args)...);
      count_.store(elements_.size(), std::memory_order_release);
      cv_.notify_all();
    }

    // Waits for an element; nothing once closed.
    status_t take() {
      std::unique_lock lock {mutex_};
      cv_.wait(lock, [this] { return !open_ || !elements_.empty(); });
      if (!open_) {
        return status_t {};
      }
      return pop_front();
    }

    // As take, waiting at most `limit`; nothing on time-out or once closed.
    template <class Rep, class Period>
    status_t take(std::chrono::duration<Rep, Period> limit) {
      std::unique_lock lock {mutex_};
      if (!cv_.wait_for(lock, limit, [this] { return !open_ || !elements_.empty(); }) || !open_) {
        return status_t {};
      }
      return pop_front();
    }

    // A hint read without the lock: a later take may still find nothing.
    bool has_items() const {
      return open_.load(std::memory_order_acquire) && count_.load(std::memory_order_acquire) > 0;
    }

    void close() {
      std::lock_guard lock {mutex_};
      open_.store(false, std::memory_order_release);
      cv_.notify_all();
    }

    bool is_open() const { return open_.load(std::memory_order_acquire); }

  private:
    // The caller holds the mutex and has seen an element.
    status_t pop_front() {
      status_t front {std::move(elements_.front())};
      elements_.erase(elements_.begin());
      count_.store(elements_.size(), std::memory_order_release);
      return front;
    }

    const std::int32_t max_elements_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> open_ {true};
    // Mirrors elements_.size() so has_items needs no lock.
    std::atomic<std::size_t> count_ {0};
    std::vector<T> elements_;
  };

}  // namespace safe
