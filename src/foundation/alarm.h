#pragma once
// One-shot completion signal for an asynchronous callback: the requester
// waits, the callback rings once with the operation's status.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace safe {

  template <class T>
  class alarm_raw_t {
  public:
    void ring(T status) {
      std::lock_guard lock {mutex_};
      status_ = std::move(status);
      rang_ = true;
      cv_.notify_one();
    }

    // No time limit: the callback is guaranteed to run once.
    void wait() {
      std::unique_lock lock {mutex_};
      cv_.wait(lock, [this] { return rang_; });
    }

    // Read after wait has returned.
    const std::optional<T> &status() const { return status_; }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> status_;
    bool rang_ = false;
  };

  template <class T>
  using alarm_t = std::shared_ptr<alarm_raw_t<T>>;

  template <class T>
  alarm_t<T> make_alarm() {
    return std::make_shared<alarm_raw_t<T>>();
  }

}  // namespace safe
