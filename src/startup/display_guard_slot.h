#pragma once
// The display-device session guard, shared by main and the signal handlers:
// either may release it (which reverts the display), so it sits behind a mutex.

#include "foundation/deinit.h"

#include <memory>
#include <mutex>

class display_guard_slot {
public:
  void hold(std::unique_ptr<platf::deinit_t> guard) {
    std::lock_guard lock {mutex_};
    guard_ = std::move(guard);
  }

  bool holds_guard() {
    std::lock_guard lock {mutex_};
    return guard_ != nullptr;
  }

  void release() {
    std::unique_ptr<platf::deinit_t> released;
    {
      std::lock_guard lock {mutex_};
      released = std::move(guard_);
    }
    // The revert runs outside the lock.
  }

  ~display_guard_slot() { release(); }

private:
  std::mutex mutex_;
  std::unique_ptr<platf::deinit_t> guard_;
};
