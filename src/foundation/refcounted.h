#pragma once
// A process-wide object built and started by its first user and stopped and
// destroyed by its last. Start and stop run under the object's mutex, so a
// stop function may join threads as long as they never take a handle.

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace safe {

  template <class T>
  class refcounted_t {
  public:
    // A start result other than 0 means failure: the handle stays empty.
    using start_fn = std::function<int(T &)>;
    using stop_fn = std::function<void(T &)>;

    class handle_t {
    public:
      handle_t() = default;
      handle_t(const handle_t &) = delete;
      handle_t &operator=(const handle_t &) = delete;
      handle_t(handle_t &&other) noexcept: owner_(std::exchange(other.owner_, nullptr)) {}
      handle_t &operator=(handle_t &&other) noexcept {
        if (this != &other) {
          reset();
          owner_ = std::exchange(other.owner_, nullptr);
        }
        return *this;
      }
      ~handle_t() { reset(); }

      void reset() {
        if (auto owner = std::exchange(owner_, nullptr)) {
          owner->release();
        }
      }

      explicit operator bool() const { return owner_ != nullptr; }
      T *get() const { return owner_ ? &*owner_->object_ : nullptr; }
      T *operator->() const { return get(); }
      T &operator*() const { return *get(); }

    private:
      friend class refcounted_t;
      explicit handle_t(refcounted_t *owner): owner_(owner) {}
      refcounted_t *owner_ = nullptr;
    };

    refcounted_t(start_fn start, stop_fn stop): start_(std::move(start)), stop_(std::move(stop)) {}
    refcounted_t(const refcounted_t &) = delete;
    refcounted_t &operator=(const refcounted_t &) = delete;

    handle_t ref() {
      std::lock_guard lock {mutex_};
      if (users_ == 0) {
        object_.emplace();
        if (start_(*object_) != 0) {
          object_.reset();
          return handle_t {};
        }
      }
      ++users_;
      return handle_t {this};
    }

    // Number of handles alive.
    int users() {
      std::lock_guard lock {mutex_};
      return users_;
    }

  private:
    void release() {
      std::lock_guard lock {mutex_};
      if (--users_ == 0) {
        stop_(*object_);
        object_.reset();
      }
    }

    std::mutex mutex_;
    start_fn start_;
    stop_fn stop_;
    std::optional<T> object_;
    int users_ = 0;
  };

}  // namespace safe
