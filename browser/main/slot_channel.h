#pragma once
// Fixed-size admission: a request takes a slot without waiting or is
// refused. A channel may also hold back a share from each browser address,
// so that one address never holds every slot and others always find one.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillmere {

  class slot_channel {
  public:
    // No address (an IPv6 caller: its /64) holds more than per_address
    // slots; 0 sets no such share.
    explicit slot_channel(std::size_t capacity, std::size_t per_address = 0): capacity_(capacity), per_address_(per_address) {}

    bool try_take() { return try_take({}); }
    // The empty address counts only towards the capacity.
    bool try_take(const std::string &address);
    void give_back() { give_back({}); }
    void give_back(const std::string &address);
    std::size_t held() const;

  private:
    const std::size_t capacity_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::unordered_map<std::string, std::size_t> by_address_;
  };

  // Holds a taken slot until the scope ends, or until release().
  class slot_hold {
  public:
    slot_hold(slot_channel &channel, std::string address): channel_(&channel), address_(std::move(address)) {}
    ~slot_hold() { release(); }
    slot_hold(const slot_hold &) = delete;
    slot_hold &operator=(const slot_hold &) = delete;

    // Gives the slot back now; once only, from any thread.
    void release() {
      if (auto *channel = channel_.exchange(nullptr)) {
        channel->give_back(address_);
      }
    }

  private:
    std::atomic<slot_channel *> channel_;
    const std::string address_;
  };

}  // namespace quillmere
