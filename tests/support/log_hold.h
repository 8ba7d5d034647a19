#pragma once
// Holds the first thread that logs a record starting with `hold` inside that
// log call, until some other thread logs a record starting with `release`.
// This parks a thread at a chosen point of its work while another thread
// moves on to a chosen point of its own.
//
// The release reaches the held thread through a relaxed flag, on purpose: the
// hold itself orders nothing, so the thread sanitizer still sees whatever the
// two threads go on to share without an ordering of the code's own.

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class log_hold {
public:
  log_hold(std::string hold, std::string release):
      backend_(boost::make_shared<backend>(std::move(hold), std::move(release))),
      sink_(boost::make_shared<sink_t>(backend_)) {
    boost::log::core::get()->add_sink(sink_);
  }

  // The held thread has gone on (or was never held) before the hold goes.
  ~log_hold() {
    boost::log::core::get()->remove_sink(sink_);
    backend_->release_now();
    backend_->wait_let_go();
  }

  log_hold(const log_hold &) = delete;
  log_hold &operator=(const log_hold &) = delete;

  // Whether a thread reached the hold within the time.
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds {30}) { return backend_->wait_held(limit); }

private:
  class backend: public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
  public:
    backend(std::string hold, std::string release): hold_(std::move(hold)), release_(std::move(release)) {}

    void consume(const boost::log::record_view &record) {
      auto message = boost::log::extract<std::string>("Message", record);
      if (!message) {
        return;
      }
      if (message->rfind(release_, 0) == 0) {
        release_now();
        return;
      }
      if (message->rfind(hold_, 0) != 0 || !take_hold()) {
        return;
      }
      // Bounded, so that a release that never comes fails the test instead
      // of hanging it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds {60};
      while (!released_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      std::lock_guard guard {mutex_};
      let_go_ = true;
      changed_.notify_all();
    }

    void release_now() { released_.store(true, std::memory_order_relaxed); }

    bool wait_held(std::chrono::seconds limit) {
      std::unique_lock guard {mutex_};
      return changed_.wait_for(guard, limit, [this] { return held_; });
    }

    void wait_let_go() {
      std::unique_lock guard {mutex_};
      changed_.wait(guard, [this] { return !held_ || let_go_; });
    }

  private:
    bool take_hold() {
      std::lock_guard guard {mutex_};
      if (held_) {
        return false;
      }
      held_ = true;
      changed_.notify_all();
      return true;
    }

    const std::string hold_;
    const std::string release_;
    std::atomic<bool> released_ {false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool let_go_ = false;
  };

  using sink_t = boost::log::sinks::unlocked_sink<backend>;
  boost::shared_ptr<backend> backend_;
  boost::shared_ptr<sink_t> sink_;
};
