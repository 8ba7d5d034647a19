#pragma once
// Counts failed logins per client address so that one address cannot guess
// passwords without limit: after `max_failures` failures within `window`, the
// address is refused without a check until `lockout` has passed. Other
// addresses are never affected; a success clears the address's count.
// Addresses count as address_key.h groups them, an IPv6 one by its /64.
// Every server that takes logins uses it: the web UI, account pairing and
// the browser gateway's sign-in.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace httpkit {
  class login_throttle {
  public:
    using clock = std::chrono::steady_clock;

    struct limits {
      int max_failures = 10;
      std::chrono::seconds window {60};
      std::chrono::seconds lockout {60};
      // Addresses remembered at most. A lockout is never forgotten to make
      // room: while every entry is one, a new address counts as locked out.
      // This machine's own (loopback) addresses have a table of the same size
      // to themselves, so strangers filling theirs never lock the owner out.
      std::size_t max_addresses = 4096;
    };

    login_throttle();
    explicit login_throttle(limits limits);

    // True while `address` is locked out: the caller refuses without checking.
    bool blocked(const std::string &address, clock::time_point now = clock::now());

    // Counts one failure; true when this failure starts a lockout.
    bool record_failure(const std::string &address, clock::time_point now = clock::now());

    void record_success(const std::string &address);

  private:
    struct entry {
      int failures = 0;
      clock::time_point window_start;
      clock::time_point locked_until;
      clock::time_point last_seen;
    };

    using table = std::unordered_map<std::string, entry>;

    // The table that counts this address: the loopback one or the other.
    table &table_of(const std::string &address);

    // Whether a new address's entry fits, after forgetting what it may.
    bool make_room(table &entries, clock::time_point now);

    limits limits_;
    std::mutex mutex_;
    table entries_;
    table loopback_entries_;
  };
}  // namespace httpkit
