#pragma once
// A value together with the mutex that guards it.
//   auto lock = display.lock();  display->reset();

#include <mutex>
#include <utility>

namespace sync_util {

  template <class T>
  class sync_t {
  public:
    sync_t() = default;
    explicit sync_t(T value): raw_(std::move(value)) {}

    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock {mutex_}; }

    // Access only while holding lock().
    T *operator->() { return &raw_; }
    T &operator*() { return raw_; }

    // Copies or replaces the value under the mutex.
    T load() {
      std::lock_guard guard {mutex_};
      return raw_;
    }
    void store(T value) {
      std::lock_guard guard {mutex_};
      raw_ = std::move(value);
    }

  private:
    std::mutex mutex_;
    T raw_ {};
  };

}  // namespace sync_util
