/*
 * Keeps a bounded table from token to account and expiry, under one mutex. remember clears expired
 * entries and makes room before it inserts; known checks the expiry itself, so an entry that has
 * run out is refused even while it is still stored.
 */
#include "main/known_signins.h"

#include <algorithm>

namespace quillmere {

  template <class Filter>
  void known_signins::drop_oldest(Filter among) {
    // The end iterator means nothing accepted yet; if the filter accepts no entry, nothing is
    // erased.
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (among(it->second) && (oldest == entries_.end() || it->second.expiry < oldest->second.expiry)) {
        oldest = it;
      }
    }
    if (oldest != entries_.end()) {
      entries_.erase(oldest);
    }
  }

  void known_signins::remember(const std::string &token, const std::string &account, clock::duration lifetime, clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Expired entries go first, so that they do not cost a live sign-in its place.
    std::erase_if(entries_, [now](const auto &item) { return item.second.expiry <= now; });
    const auto own = std::count_if(entries_.begin(), entries_.end(), [&](const auto &item) { return item.second.account == account; });
    // An account with 4 entries loses its own earliest to expire, leaving 3 before the insert.
    // Other accounts lose one only when the table is full and this account is below its share.
    if (static_cast<std::size_t>(own) >= known_signins_per_account) {
      drop_oldest([&](const entry &e) { return e.account == account; });
    }
    else if (entries_.size() >= known_signin_limit) {
      drop_oldest([](const entry &) { return true; });
    }
    entries_.insert_or_assign(token, entry {account, now + lifetime});
  }

  void known_signins::forget(const std::string &token) {
    std::lock_guard lock(mutex_);
    entries_.erase(token);
  }

  bool known_signins::known(const std::string &token, clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(token);
    return found != entries_.end() && now < found->second.expiry;
  }

  // May count expired entries, which stay until the next remember.
  std::size_t known_signins::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

}  // namespace quillmere
