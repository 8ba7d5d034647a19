#include "browser/password_checks.h"

#include <stdexcept>

namespace browser {

  password_checks::password_checks(std::size_t capacity): capacity_(capacity), thread_(&password_checks::run, this) {}

  password_checks::~password_checks() {
    stop();
  }

  bool password_checks::has_room() {
    std::lock_guard lock(mutex_);
    return !stopping_ && outstanding_ < capacity_;
  }

  void password_checks::submit(bridge_socket socket, password_check check) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        return;  // the socket closes here, unanswered
      }
      ++outstanding_;
      queue_.push_back({std::move(socket), std::move(check)});
    }
    wake_.notify_one();
  }

  std::vector<password_checks::finished> password_checks::take_finished() {
    std::lock_guard lock(mutex_);
    outstanding_ -= finished_.size();
    return std::exchange(finished_, {});
  }

  void password_checks::stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    queue_.clear();
    finished_.clear();
  }

  void password_checks::run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      auto next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      finished result {std::move(next.socket), next.check.account, std::nullopt, false};
      try {
        result.hash = verify_password(next.check);
      }
      catch (const std::exception &) {
        result.failed = true;
      }
      lock.lock();
      finished_.push_back(std::move(result));
    }
  }

}  // namespace browser
