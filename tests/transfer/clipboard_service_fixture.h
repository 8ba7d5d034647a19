#pragma once
// A clipboard service over a back-end the test steers (what it answers,
// whether an offer waits until released or cancelled), and replies caught
// for the test to wait on.

#include "clipboard_test_envelopes.h"

#include "transfer/clipboard_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace clipboard_test {

  using namespace std::chrono_literals;

  // What the back-end saw and does; outlives the back-end, which the
  // service's stop destroys.
  struct backend_log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    bool hold = false;      // offers wait until released or cancelled
    bool released = false;
    bool offering = false;
    bool saw_cancel = false;
    bool throws = false;
    std::uint32_t result = clipboard::offer_result(clipboard::receipt_status::ready, clipboard::paste_gesture::ctrl_shift_v);
    int reaps = 0;
    int stops = 0;

    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }

    // Waits until an offer is under way.
    bool wait_offering() {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 30s, [this] { return offering; });
    }
  };

  class steered_backend: public clipboard::backend {
  public:
    explicit steered_backend(std::shared_ptr<backend_log> log): log_(std::move(log)) {}

    std::uint32_t offer_text(std::string_view text, const std::function<bool()> &cancelled) override {
      std::unique_lock lock(log_->mutex);
      log_->texts.emplace_back(text);
      log_->offering = true;
      log_->changed.notify_all();
      while (log_->hold && !log_->released) {
        if (cancelled()) {
          log_->saw_cancel = true;
          log_->offering = false;
          return clipboard::offer_result(clipboard::receipt_status::unavailable);
        }
        log_->changed.wait_for(lock, 5ms);
      }
      log_->offering = false;
      if (log_->throws) {
        throw std::runtime_error("back-end failure");
      }
      return log_->result;
    }

    void reap() override {
      std::lock_guard lock(log_->mutex);
      ++log_->reaps;
    }

    void stop_all() override {
      std::lock_guard lock(log_->mutex);
      ++log_->stops;
    }

  private:
    std::shared_ptr<backend_log> log_;
  };

  // One reply; the box must outlive the service call that answers it.
  class reply_box {
  public:
    clipboard::reply_function function() {
      return [this](int status, std::string body) {
        std::lock_guard lock(mutex_);
        ++calls_;
        got_.emplace(status, std::move(body));
        changed_.notify_all();
      };
    }

    std::pair<int, std::string> wait() {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, 30s, [this] { return got_.has_value(); })) {
        ADD_FAILURE() << "no reply";
        return {0, {}};
      }
      return *got_;
    }

    bool answered() {
      std::lock_guard lock(mutex_);
      return got_.has_value();
    }

    int calls() {
      std::lock_guard lock(mutex_);
      return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::pair<int, std::string>> got_;
    int calls_ = 0;
  };

  struct service_fixture {
    std::shared_ptr<backend_log> log = std::make_shared<backend_log>();
    clipboard::service service {std::make_unique<steered_backend>(log)};

    // An active session, as its stream makes it once live.
    std::shared_ptr<clipboard::session> open_active(char fill) {
      auto made = service.open_session(secret, session_id(fill));
      EXPECT_TRUE(made && made->activate());
      return made;
    }

    std::pair<int, std::string> submit(std::string envelope) {
      reply_box box;
      service.submit(std::move(envelope), box.function());
      return box.wait();
    }
  };

}  // namespace clipboard_test
