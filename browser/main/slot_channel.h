#pragma once
// Fixed-size admission: a request takes a slot without waiting or is refused.

#include <atomic>
#include <cstddef>

namespace quillmere {

  class slot_channel {
  public:
    explicit slot_channel(std::size_t capacity): capacity_(capacity) {}

    bool try_take() noexcept {
      auto held = held_.load();
      while (held < capacity_) {
        if (held_.compare_exchange_weak(held, held + 1)) {
          return true;
        }
      }
      return false;
    }

    void give_back() noexcept { held_.fetch_sub(1); }
    std::size_t held() const noexcept { return held_.load(); }

  private:
    const std::size_t capacity_;
    std::atomic<std::size_t> held_ {0};
  };

  // Holds a taken slot until the scope ends.
  class slot_hold {
  public:
    explicit slot_hold(slot_channel &channel): channel_(&channel) {}
    ~slot_hold() {
      if (channel_) {
        channel_->give_back();
      }
    }
    slot_hold(slot_hold &&other) noexcept: channel_(other.channel_) { other.channel_ = nullptr; }
    slot_hold(const slot_hold &) = delete;
    slot_hold &operator=(const slot_hold &) = delete;
    slot_hold &operator=(slot_hold &&) = delete;

  private:
    slot_channel *channel_;
  };

}  // namespace quillmere
