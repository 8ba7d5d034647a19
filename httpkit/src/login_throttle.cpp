/*
 * Counts failed logins per address and locks an address out once too many fall within one window.
 * Each address is reduced to a key and kept in one of two tables, loopback or other, which fill up
 * separately, so crowding in one never uses up room in the other. blocked only reads,
 * record_failure counts and starts lockouts, and record_success forgets the address. These three
 * take the same mutex, and table_of and make_room run with it held.
 */
#include "httpkit/login_throttle.h"

#include "httpkit/address_key.h"

#include <algorithm>

namespace httpkit {
  namespace {
    bool is_loopback(const std::string &address) {
      boost::system::error_code error;
      auto parsed = boost::asio::ip::make_address(address, error);
      if (error) {
        return false;
      }
      if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
      }
      return parsed.is_loopback();
    }
  }  // namespace

  login_throttle::login_throttle():
      login_throttle(limits {}) {}

  login_throttle::login_throttle(limits limits):
      limits_(limits) {}

  login_throttle::table &login_throttle::table_of(const std::string &address) {
    return is_loopback(address) ? loopback_entries_ : entries_;
  }

  bool login_throttle::blocked(const std::string &address, clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto &entries = table_of(address);
    auto it = entries.find(address_key(address));
    if (it != entries.end()) {
      return now < it->second.locked_until;
    }
    // A new address while the table holds nothing but lockouts: its failures could not be counted.
    return entries.size() >= limits_.max_addresses &&
           std::all_of(entries.begin(), entries.end(), [now](const auto &item) { return now < item.second.locked_until; });
  }

  bool login_throttle::record_failure(const std::string &address, clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto &entries = table_of(address);
    const auto key = address_key(address);
    auto it = entries.find(key);
    if (it == entries.end()) {
      if (entries.size() >= limits_.max_addresses && !make_room(entries, now)) {
        return false;  // nothing but lockouts: the address is refused as locked out already
      }
      it = entries.emplace(key, entry {0, now, {}, now}).first;
    }
    auto &e = it->second;
    e.last_seen = now;
    // Failures during a lockout refresh last_seen but are not counted, so they do not prolong it.
    if (now < e.locked_until) {
      return false;
    }
    if (now - e.window_start >= limits_.window) {
      e.failures = 0;
      e.window_start = now;
    }
    // With max_failures at 5, four failures return false and the fifth returns true, so true marks
    // the one failure that starts a lockout.
    if (++e.failures < limits_.max_failures) {
      return false;
    }
    e.failures = 0;
    // The next window opens when the lockout ends. With a lockout of 15 minutes and a window of
    // 10, a failure at minute 16 counts as the first of the window from 15 to 25, and make_room
    // treats the entry as live until 25.
    e.window_start = now + limits_.lockout;
    e.locked_until = now + limits_.lockout;
    return true;
  }

  void login_throttle::record_success(const std::string &address) {
    std::lock_guard lock(mutex_);
    table_of(address).erase(address_key(address));
  }

  // Drops entries whose window and lockout are over; when every entry is
  // still live, drops the one seen longest ago that is not locked out.
  bool login_throttle::make_room(table &entries, clock::time_point now) {
    std::erase_if(entries, [&](const auto &item) {
      const auto &e = item.second;
      return now >= e.locked_until && now - e.window_start >= limits_.window;
    });
    if (entries.size() < limits_.max_addresses) {
      return true;
    }
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // Locked entries are passed over because erasing one would end its lockout early.
      if (now >= it->second.locked_until && (oldest == entries.end() || it->second.last_seen < oldest->second.last_seen)) {
        oldest = it;
      }
    }
    if (oldest == entries.end()) {
      return false;
    }
    entries.erase(oldest);
    return true;
  }
}  // namespace httpkit
