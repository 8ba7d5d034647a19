#include "display_device/retry_scheduler.h"
#include "display_device/settings_manager_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

using namespace display_device;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using Execution = SchedulerOptions::Execution;

namespace {

  // Test-only settings manager: the scheduler tests only need one to hand to callbacks.
  class idle_settings_manager: public SettingsManagerInterface {
  public:
    explicit idle_settings_manager(std::atomic<bool> *destroyed = nullptr):
        destroyed_(destroyed) {}
    ~idle_settings_manager() override {
      if (destroyed_) {
        *destroyed_ = true;
      }
    }
    DeviceEntryList listDevices() override { return {}; }
    std::string displayNameFor(const std::string &name) override { return name; }
    int applyConfiguration(const SingleDisplayConfiguration &) override { return result_ok; }
    int revertConfiguration() override { return result_ok; }
    bool resetPersistedState() override { return true; }

  private:
    std::atomic<bool> *destroyed_;
  };

  struct run {
    clock_type::time_point at;
    std::thread::id thread;
  };

  // Records every run of the callbacks it makes; a callback stops after `runs_before_stop` runs.
  class run_recorder {
  public:
    RetryScheduler<SettingsManagerInterface>::Callback callback(int runs_before_stop = 1000) {
      return [this, runs_before_stop, count = 0](SettingsManagerInterface &, SchedulerStopToken &token) mutable {
        if (++count >= runs_before_stop) {
          token.requestStop();
        }
        std::lock_guard lock {mutex_};
        runs_.push_back({clock_type::now(), std::this_thread::get_id()});
        changed_.notify_all();
      };
    }

    // Waits (bounded generously, for loaded machines) until n runs happened.
    std::vector<run> wait_for(std::size_t n) {
      std::unique_lock lock {mutex_};
      changed_.wait_for(lock, 10s, [&]() { return runs_.size() >= n; });
      return runs_;
    }

    std::vector<run> runs() {
      std::lock_guard lock {mutex_};
      return runs_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<run> runs_;
  };

  SchedulerOptions options(std::vector<std::chrono::milliseconds> durations, Execution execution) {
    return {std::move(durations), execution};
  }

  std::unique_ptr<RetryScheduler<SettingsManagerInterface>> make_scheduler(std::atomic<bool> *destroyed = nullptr) {
    return std::make_unique<RetryScheduler<SettingsManagerInterface>>(std::make_unique<idle_settings_manager>(destroyed));
  }

}  // namespace

TEST(RetryScheduler, BadArgumentsThrowBeforeAnythingChanges) {
  auto scheduler = make_scheduler();
  run_recorder queued;
  scheduler->schedule(queued.callback(2), options({30ms}, Execution::QueueOnly));

  struct bad_case {
    RetryScheduler<SettingsManagerInterface>::Callback callback;
    std::vector<std::chrono::milliseconds> durations;
    std::string message;
  };
  run_recorder rejected;
  const std::vector<bad_case> cases {
    {nullptr, {5ms}, "Empty callback function provided in RetryScheduler::schedule!"},
    {rejected.callback(), {}, "At least 1 sleep duration must be specified in RetryScheduler::schedule!"},
    {rejected.callback(), {5ms, 0ms}, "All of the durations specified in RetryScheduler::schedule must be larger than a 0!"},
    {rejected.callback(), {-5ms}, "All of the durations specified in RetryScheduler::schedule must be larger than a 0!"},
  };
  for (const auto &c : cases) {
    try {
      scheduler->schedule(c.callback, options(c.durations, Execution::RunNow));
      ADD_FAILURE() << "no exception for " << c.message;
    }
    catch (const std::logic_error &error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  EXPECT_TRUE(rejected.runs().empty());
  EXPECT_EQ(queued.wait_for(2).size(), 2u) << "the earlier queue survives rejected calls";
}

TEST(RetryScheduler, RunNowRunsOnTheCallerThenRepeatsOnTheWorker) {
  auto scheduler = make_scheduler();
  run_recorder recorder;
  const auto start = clock_type::now();
  scheduler->schedule(recorder.callback(3), options({40ms}, Execution::RunNow));
  auto runs = recorder.runs();
  ASSERT_EQ(runs.size(), 1u) << "the first run happens inside schedule";
  EXPECT_EQ(runs[0].thread, std::this_thread::get_id());

  runs = recorder.wait_for(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_GE(runs[0].at, start);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_NE(runs[i].thread, std::this_thread::get_id());
    EXPECT_GE(runs[i].at - runs[i - 1].at, 40ms);
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(recorder.runs().size(), 3u) << "a callback that requested the stop is not repeated";
}

TEST(RetryScheduler, ARunNowCallbackThatStopsAtOnceIsNotQueued) {
  auto scheduler = make_scheduler();
  run_recorder recorder;
  scheduler->schedule(recorder.callback(1), options({10ms}, Execution::RunNow));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.runs().size(), 1u);
}

TEST(RetryScheduler, QueueOnlyWaitsEachDurationAndRepeatsTheLast) {
  auto scheduler = make_scheduler();
  run_recorder recorder;
  const auto start = clock_type::now();
  scheduler->schedule(recorder.callback(3), options({60ms, 30ms}, Execution::QueueOnly));
  EXPECT_TRUE(recorder.runs().empty()) << "nothing runs inside schedule";

  const auto runs = recorder.wait_for(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_GE(runs[0].at - start, 60ms);
  EXPECT_GE(runs[1].at - runs[0].at, 30ms);
  EXPECT_GE(runs[2].at - runs[1].at, 30ms);
}

TEST(RetryScheduler, SleepThenRunWaitsInsideScheduleAndQueuesTheRest) {
  struct sleep_case {
    std::vector<std::chrono::milliseconds> durations;
    std::chrono::milliseconds first_wait, repeat;
  };
  for (const auto &c : std::vector<sleep_case> {{{80ms, 30ms}, 80ms, 30ms}, {{50ms}, 50ms, 50ms}}) {
    auto scheduler = make_scheduler();
    run_recorder recorder;
    const auto start = clock_type::now();
    scheduler->schedule(recorder.callback(2), options(c.durations, Execution::SleepThenRun));
    auto runs = recorder.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GE(clock_type::now() - start, c.first_wait);
    EXPECT_EQ(runs[0].thread, std::this_thread::get_id());

    runs = recorder.wait_for(2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_GE(runs[1].at - runs[0].at, c.repeat);
  }
}

TEST(RetryScheduler, SchedulingAgainDropsTheQueuedCallback) {
  auto scheduler = make_scheduler();
  run_recorder first, second;
  scheduler->schedule(first.callback(), options({60ms}, Execution::QueueOnly));
  scheduler->schedule(second.callback(1), options({20ms}, Execution::QueueOnly));
  EXPECT_EQ(second.wait_for(1).size(), 1u);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(first.runs().empty());
}

TEST(RetryScheduler, AThrowingFirstRunIsLoggedAndDropsTheQueue) {
  std::vector<std::string> errors;
  Logger::instance().installCallback([&errors](Logger::LogLevel level, const std::string &text) {
    if (level == Logger::LogLevel::error) {
      errors.push_back(text);
    }
  });
  auto scheduler = make_scheduler();
  run_recorder earlier;
  scheduler->schedule(earlier.callback(), options({40ms}, Execution::QueueOnly));
  int calls = 0;
  scheduler->schedule([&calls](SettingsManagerInterface &, SchedulerStopToken &) {
    ++calls;
    throw std::runtime_error("display vanished");
  },
                      options({10ms}, Execution::RunNow));
  std::this_thread::sleep_for(150ms);
  Logger::instance().installCallback({});

  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(earlier.runs().empty());
  EXPECT_EQ(errors, std::vector<std::string> {"Exception thrown in the RetryScheduler::schedule. Stopping scheduler. Error:\ndisplay vanished"});
}

TEST(RetryScheduler, ExecuteKeepsOrDropsTheQueueByTheStopToken) {
  auto scheduler = make_scheduler();
  run_recorder recorder;
  scheduler->schedule(recorder.callback(), options({30ms}, Execution::QueueOnly));

  const auto name = scheduler->executeImpl([](SettingsManagerInterface &manager, SchedulerStopToken &) {
    return manager.displayNameFor("HDMI-1");
  });
  EXPECT_EQ(name, "HDMI-1");
  const auto runs = recorder.wait_for(2).size();
  EXPECT_GE(runs, 2u) << "a one-off callback without a stop leaves the queue alone";

  const bool reset = scheduler->executeImpl([](SettingsManagerInterface &manager, SchedulerStopToken &token) {
    token.requestStop();
    return manager.resetPersistedState();
  });
  EXPECT_TRUE(reset);
  const auto after_stop = recorder.runs().size();
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(recorder.runs().size(), after_stop) << "a one-off callback that stops drops the queue";
}

TEST(RetryScheduler, TeardownEndsTheWorkerAndDestroysTheManager) {
  std::atomic<bool> destroyed {false};
  auto scheduler = make_scheduler(&destroyed);
  run_recorder recorder;
  scheduler->schedule(recorder.callback(), options({10min}, Execution::QueueOnly));
  scheduler.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(recorder.runs().empty());
}
