#pragma once
// The sign-in tokens the host granted through "/api", so that "/files"
// admits only requests that carry one. The host stays the judge of every
// token; this list only keeps strangers from taking transfer slots with
// made-up ones. It is bounded the way the host bounds its own table: a few
// sign-ins per account, whose next one replaces its oldest, and 64 in all.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillmere {

  inline constexpr std::size_t known_signin_limit = 64;
  inline constexpr std::size_t known_signins_per_account = 4;

  class known_signins {
  public:
    using clock = std::chrono::steady_clock;

    void remember(const std::string &token, const std::string &account, clock::duration lifetime, clock::time_point now = clock::now());
    void forget(const std::string &token);
    bool known(const std::string &token, clock::time_point now = clock::now());
    std::size_t size();

  private:
    struct entry {
      std::string account;
      clock::time_point expiry;
    };

    // mutex_ held: drops the entry that expires first among those `among` accepts.
    template <class Filter>
    void drop_oldest(Filter among);

    std::mutex mutex_;
    std::unordered_map<std::string, entry> entries_;
  };

}  // namespace quillmere
