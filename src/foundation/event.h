#pragma once
// One-value event shared between threads: a setter hands a value to whoever
// takes it next. For bool and pointer-like values the value itself tells
// whether the slot is full (false or null = empty); other values carry a flag.

#include "foundation/slot_status.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace safe {

  namespace detail {
    // Slot of an event: the value plus whatever tells "full" from "empty".
    template <class T, bool self_describing = std::is_same_v<T, bool> || is_pointer_like_v<T>>
    struct event_slot {
      std::optional<T> value;
      bool full() const { return value.has_value(); }
      void store(T v) { value = std::move(v); }
      taken_t<T> move_out() {
        taken_t<T> out = std::move(value);
        value.reset();
        return out;
      }
      taken_t<T> copy() const { return value; }
      void reset() { value.reset(); }
      static taken_t<T> nothing() { return std::nullopt; }
    };

    template <class T>
    struct event_slot<T, true> {
      T value {};
      bool full() const { return static_cast<bool>(value); }
      void store(T v) { value = std::move(v); }
      T move_out() { return std::exchange(value, T {}); }
      auto copy() const {
        if constexpr (std::is_same_v<T, bool> || std::is_copy_constructible_v<T>) {
          return value;
        }
        else {
          // An owned value stays with the event; the caller gets access to it.
          return value.get();
        }
      }
      void reset() { value = T {}; }
      static T nothing() { return T {}; }
    };
  }  // namespace detail

  template <class T>
  class event_t {
  public:
    using status_t = decltype(std::declval<detail::event_slot<T> &>().move_out());

    event_t() = default;
    event_t(const event_t &) = delete;
    event_t &operator=(const event_t &) = delete;

    // Dropped when the event is closed.
    void set(T value) {
      std::lock_guard lock {mutex_};
      if (!open_) {
        return;
      }
      slot_.store(std::move(value));
      cv_.notify_all();
    }

    bool is_set() const {
      std::lock_guard lock {mutex_};
      return open_ && slot_.full();
    }
    bool peek() const { return is_set(); }

    // Waits for a value and empties the slot; nothing once closed.
    status_t take() {
      std::unique_lock lock {mutex_};
      cv_.wait(lock, [this] { return !open_ || slot_.full(); });
      if (!open_) {
        return slot_.nothing();
      }
      return slot_.move_out();
    }

    // Each wait lasts at most the limit; a wake-up without a value waits anew.
    // A zero limit never blocks.
    template <class Rep, class Period>
    status_t take(std::chrono::duration<Rep, Period> limit) {
      std::unique_lock lock {mutex_};
      while (open_ && !slot_.full()) {
        if (cv_.wait_for(lock, limit) == std::cv_status::timeout) {
          break;
        }
      }
      if (!open_ || !slot_.full()) {
        return slot_.nothing();
      }
      return slot_.move_out();
    }

    // As take, but the value stays in the slot.
    auto wait_value() {
      std::unique_lock lock {mutex_};
      cv_.wait(lock, [this] { return !open_ || slot_.full(); });
      if (!open_) {
        return decltype(slot_.copy()) {};
      }
      return slot_.copy();
    }

    // As wait_value, waiting at most the limit; nothing when it passed first.
    template <class Rep, class Period>
    auto wait_value_for(std::chrono::duration<Rep, Period> limit) {
      std::unique_lock lock {mutex_};
      cv_.wait_for(lock, limit, [this] { return !open_ || slot_.full(); });
      if (!open_ || !slot_.full()) {
        return decltype(slot_.copy()) {};
      }
      return slot_.copy();
    }

    void clear() {
      std::lock_guard lock {mutex_};
      slot_.reset();
    }

    void close() {
      std::lock_guard lock {mutex_};
      open_ = false;
      cv_.notify_all();
    }

    bool is_open() const {
      std::lock_guard lock {mutex_};
      return open_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    detail::event_slot<T> slot_;
  };

}  // namespace safe
