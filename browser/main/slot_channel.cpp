#include "main/slot_channel.h"

#include "httpkit/address_key.h"

namespace quillmere {

  bool slot_channel::try_take(const std::string &address) {
    std::lock_guard lock(mutex_);
    if (held_ >= capacity_) {
      return false;
    }
    if (!address.empty()) {
      auto &own = by_address_[httpkit::address_key(address)];
      if (per_address_ != 0 && own >= per_address_) {
        return false;
      }
      ++own;
    }
    ++held_;
    return true;
  }

  void slot_channel::give_back(const std::string &address) {
    std::lock_guard lock(mutex_);
    --held_;
    if (auto found = by_address_.find(httpkit::address_key(address)); found != by_address_.end() && --found->second == 0) {
      by_address_.erase(found);
    }
  }

  std::size_t slot_channel::held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

}  // namespace quillmere
