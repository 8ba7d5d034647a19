#pragma once
// Runs callbacks against one settings manager and repeats the queued one at
// fixed intervals until the callback itself requests the stop. At most one
// callback is queued; queuing another drops it. Every callback runs with the
// scheduler's mutex held, so callbacks never race with each other.

#include "display_device/logging.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace display_device {

  class SchedulerStopToken {
  public:
    explicit SchedulerStopToken(std::function<void()> cleanup):
        cleanup_(std::move(cleanup)) {}

    SchedulerStopToken(const SchedulerStopToken &) = delete;
    SchedulerStopToken &operator=(const SchedulerStopToken &) = delete;

    // A stopped token runs its cleanup when it goes away, after the callback returned.
    ~SchedulerStopToken() {
      if (stop_ && cleanup_) {
        cleanup_();
      }
    }

    void requestStop() { stop_ = true; }
    bool stopRequested() const { return stop_; }

  private:
    bool stop_ {false};
    std::function<void()> cleanup_;
  };

  struct SchedulerOptions {
    enum class Execution {
      RunNow,        // run once inside schedule, then queue
      SleepThenRun,  // wait the first duration inside schedule, run once, then queue
      QueueOnly      // only queue
    };

    // Waits before the runs, consumed front to back; the last one repeats.
    std::vector<std::chrono::milliseconds> sleep_durations;
    Execution execution {Execution::RunNow};
  };

  template <class SettingsManager>
  class RetryScheduler {
  public:
    using Callback = std::function<void(SettingsManager &, SchedulerStopToken &)>;

    explicit RetryScheduler(std::unique_ptr<SettingsManager> manager):
        manager_(std::move(manager)) {
      if (!manager_) {
        throw std::logic_error("Nullptr provided for the settings manager in RetryScheduler!");
      }
      worker_ = std::thread([this]() { run_worker(); });
    }

    RetryScheduler(const RetryScheduler &) = delete;
    RetryScheduler &operator=(const RetryScheduler &) = delete;

    ~RetryScheduler() {
      {
        std::lock_guard lock {mutex_};
        wake_ = true;
        keep_alive_ = false;
      }
      wake_worker_.notify_all();
      worker_.join();
    }

    void schedule(Callback callback, const SchedulerOptions &options) {
      if (!callback) {
        throw std::logic_error("Empty callback function provided in RetryScheduler::schedule!");
      }
      if (options.sleep_durations.empty()) {
        throw std::logic_error("At least 1 sleep duration must be specified in RetryScheduler::schedule!");
      }
      for (const auto &duration : options.sleep_durations) {
        if (duration <= std::chrono::milliseconds::zero()) {
          throw std::logic_error("All of the durations specified in RetryScheduler::schedule must be larger than a 0!");
        }
      }

      std::lock_guard lock {mutex_};
      SchedulerStopToken token {[this]() { clear_queued(); }};
      auto durations = options.sleep_durations;

      try {
        using Execution = SchedulerOptions::Execution;
        if (options.execution == Execution::SleepThenRun) {
          const auto first = durations.front();
          if (durations.size() > 1) {
            durations.erase(durations.begin());
          }
          // Holding the mutex keeps the worker and every other caller waiting too.
          std::this_thread::sleep_for(first);
        }
        if (options.execution != Execution::QueueOnly) {
          callback(*manager_, token);
        }
      }
      catch (const std::exception &error) {
        token.requestStop();
        DD_LOG(error) << "Exception thrown in the RetryScheduler::schedule. Stopping scheduler. Error:\n"
                      << error.what();
      }

      if (!token.stopRequested()) {
        queued_ = std::move(callback);
        durations_ = std::move(durations);
        wake_ = true;
        wake_worker_.notify_all();
      }
    }

    // Runs a one-off callback that cannot race with the queued one; a
    // callback that requests the stop drops the queued one after it returned.
    template <class Function>
    auto executeImpl(Function &&callback) {
      std::lock_guard lock {mutex_};
      SchedulerStopToken token {[this]() { clear_queued(); }};
      return std::forward<Function>(callback)(*manager_, token);
    }

  private:
    // Called with the mutex held.
    void clear_queued() {
      if (!queued_) {
        return;
      }
      durations_.clear();
      queued_ = nullptr;
      wake_ = true;
      wake_worker_.notify_all();
    }

    void run_worker() {
      std::unique_lock lock {mutex_};
      while (keep_alive_) {
        wake_ = false;
        if (!queued_) {
          wake_worker_.wait(lock, [this]() { return wake_; });
          continue;
        }
        if (wake_worker_.wait_for(lock, durations_.front(), [this]() { return wake_; })) {
          continue;  // the queue changed or the scheduler stops
        }
        run_queued();
      }
    }

    void run_queued() {
      SchedulerStopToken token {[this]() { clear_queued(); }};
      try {
        queued_(*manager_, token);
      }
      catch (const std::exception &error) {
        token.requestStop();
        DD_LOG(error) << "Exception thrown in the RetryScheduler worker. Stopping scheduler. Error:\n"
                      << error.what();
      }
      catch (...) {
        // Nothing may escape the worker thread, which would end the process.
        token.requestStop();
        DD_LOG(error) << "Unknown exception thrown in the RetryScheduler worker. Stopping scheduler.";
      }
      if (!token.stopRequested() && durations_.size() > 1) {
        durations_.erase(durations_.begin());
      }
    }

    std::unique_ptr<SettingsManager> manager_;
    std::vector<std::chrono::milliseconds> durations_;
    Callback queued_;
    std::mutex mutex_;
    std::condition_variable wake_worker_;
    bool wake_ {false};
    bool keep_alive_ {true};
    std::thread worker_;
  };

}  // namespace display_device
