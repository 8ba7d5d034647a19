#include "httpkit/login_throttle.h"

#include "httpkit/address_key.h"

#include <algorithm>

namespace httpkit {
  login_throttle::login_throttle():
      login_throttle(limits {}) {}

  login_throttle::login_throttle(limits limits):
      limits_(limits) {}

  bool login_throttle::blocked(const std::string &address, clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address_key(address));
    if (it != entries_.end()) {
      return now < it->second.locked_until;
    }
    // A new address while the table holds nothing but lockouts: its failures could not be counted.
    return entries_.size() >= limits_.max_addresses &&
           std::all_of(entries_.begin(), entries_.end(), [now](const auto &item) { return now < item.second.locked_until; });
  }

  bool login_throttle::record_failure(const std::string &address, clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto key = address_key(address);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= limits_.max_addresses && !make_room(now)) {
        return false;  // nothing but lockouts: the address is refused as locked out already
      }
      it = entries_.emplace(key, entry {0, now, {}, now}).first;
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
    entries_.erase(address_key(address));
  }

  // Drops entries whose window and lockout are over; when every entry is
  // still live, drops the one seen longest ago that is not locked out.
  bool login_throttle::make_room(clock::time_point now) {
    std::erase_if(entries_, [&](const auto &item) {
      const auto &e = item.second;
      return now >= e.locked_until && now - e.window_start >= limits_.window;
    });
    if (entries_.size() < limits_.max_addresses) {
      return true;
    }
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (now >= it->second.locked_until && (oldest == entries_.end() || it->second.last_seen < oldest->second.last_seen)) {
        oldest = it;
      }
    }
    if (oldest == entries_.end()) {
      return false;
    }
    entries_.erase(oldest);
    return true;
  }
}  // namespace httpkit
