#pragma once
// A shared value that any thread reads and any thread replaces.
//
// std::atomic<std::shared_ptr> would do, but this toolchain's load lets go
// of the pointer's internal lock with relaxed order: a load on one thread
// is not ordered before the next store on another, so the two touch the
// pointer in a data race, which the thread sanitizer reports. A plain mutex
// orders them.

#include <memory>
#include <mutex>
#include <utility>

namespace quillmere {

  template <class T>
  class shared_slot {
  public:
    std::shared_ptr<T> load() const {
      std::lock_guard lock {mutex_};
      return value_;
    }

    // The value it replaces leaves with the argument, after the lock.
    void store(std::shared_ptr<T> value) {
      std::lock_guard lock {mutex_};
      std::swap(value_, value);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
  };

}  // namespace quillmere
