#include "httpkit/login_throttle.h"

#include <algorithm>

namespace httpkit {
  login_throttle::login_throttle():
      login_throttle(limits {}) {}

  login_throttle::login_throttle(limits limits):
      limits_(limits) {}

  bool login_throttle::blocked(const std::string &address, clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    return it != entries_.end() && now < it->second.locked_until;
  }

  bool login_throttle::record_failure(const std::string &address, clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
      if (entries_.size() >= limits_.max_addresses) {
        forget_stale(now);
      }
      it = entries_.emplace(address, entry {0, now, {}, now}).first;
    }
    auto &e = it->second;
    e.last_seen = now;
    if (now < e.locked_until) {
      return false;
    }
    if (now - e.window_start >= limits_.window) {
      e.failures = 0;
      e.window_start = now;
    }
    if (++e.failures < limits_.max_failures) {
      return false;
    }
    e.failures = 0;
    e.window_start = now + limits_.lockout;
    e.locked_until = now + limits_.lockout;
    return true;
  }

  void login_throttle::record_success(const std::string &address) {
    std::lock_guard lock(mutex_);
    entries_.erase(address);
  }

  // Drops entries whose window and lockout are over; when every entry is
  // still live, drops the one seen longest ago so the table stays bounded.
  void login_throttle::forget_stale(clock::time_point now) {
    std::erase_if(entries_, [&](const auto &item) {
      const auto &e = item.second;
      return now >= e.locked_until && now - e.window_start >= limits_.window;
    });
    if (entries_.size() < limits_.max_addresses || entries_.empty()) {
      return;
    }
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
      return a.second.last_seen < b.second.last_seen;
    });
    entries_.erase(oldest);
  }
}  // namespace httpkit
