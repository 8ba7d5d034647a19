/*
 * Checks the order in which the task pool picks tasks, how cancelling works and how results reach
 * the caller. Some tests take tasks on their own thread with a chosen "now", so long delays cost
 * no time; the others start a single worker, which makes the running order predictable. An
 * order_log records which tasks ran. Tests with a worker call stop_workers and then join_workers
 * before their locals go away.
 */
#include "foundation/task_pool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

namespace {

  // Lets a test pick tasks itself at any chosen time, without worker threads.
  class manual_pool: public task_pool_util::TaskPool {
  public:
    // Runs at most one task on the calling thread. False means that nothing was runnable at that
    // time, which ends the loops that drain the pool.
    bool run_next(clock::time_point now) {
      auto task = pop_runnable(now);
      if (!task) {
        return false;
      }
      task->run();
      return true;
    }
  };

  // Collects task ids in running order. The mutex is needed because a worker may append while the
  // test thread reads.
  class order_log {
  public:
    // The returned callable holds a pointer to this log, so the log must outlive every task made
    // from it.
    auto recorder(int id) {
      return [this, id] {
        std::lock_guard lock {mutex_};
        order_.push_back(id);
      };
    }
    std::vector<int> order() {
      std::lock_guard lock {mutex_};
      return order_;
    }

  private:
    std::mutex mutex_;
    std::vector<int> order_;
  };

  TEST(TaskPool, DelayedTasksRunInDueOrderNotPushOrder) {
    order_log log;
    thread_pool_util::ThreadPool pool;
    pool.start_workers(1);
    auto late = pool.pushDelayed(log.recorder(3), 90ms);
    auto early = pool.pushDelayed(log.recorder(1), 30ms);
    auto middle = pool.pushDelayed(log.recorder(2), 60ms);
    // All three futures are awaited before the log is read; the push order was 90, 30, 60 ms, the
    // due order is 30, 60, 90.
    late.future.get();
    early.future.get();
    middle.future.get();
    EXPECT_EQ(log.order(), (std::vector<int> {1, 2, 3}));
    pool.stop_workers();
    pool.join_workers();
  }

  TEST(TaskPool, CancelledDelayedTaskNeverRunsAndReportsABrokenPromise) {
    manual_pool pool;
    bool ran = false;
    auto task = pool.pushDelayed([&] { ran = true; }, 10ms);
    EXPECT_TRUE(pool.cancel_delayed(task.task_id));
    EXPECT_FALSE(pool.cancel_delayed(task.task_id));  // already gone: ignored
    EXPECT_FALSE(pool.run_next(task_pool_util::TaskPool::clock::now() + 1h));
    EXPECT_FALSE(ran);
    try {
      // Cancelling destroys the unfulfilled promise, so a waiter is woken with an error instead of
      // blocking for good.
      task.future.get();
      FAIL() << "future of a cancelled task must not be ready with a value";
    }
    catch (const std::future_error &e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }

  TEST(TaskPool, CancelRemovesOnlyTheNamedTask) {
    manual_pool pool;
    order_log log;
    auto first = pool.pushDelayed(log.recorder(1), 10ms);
    auto second = pool.pushDelayed(log.recorder(2), 20ms);
    auto third = pool.pushDelayed(log.recorder(3), 30ms);
    pool.cancel_delayed(second.task_id);
    auto later = task_pool_util::TaskPool::clock::now() + 1h;
    while (pool.run_next(later)) {}
    EXPECT_EQ(log.order(), (std::vector<int> {1, 3}));
  }

  // A handle kept after its task ran or was cancelled must not reach the next
  // task, even one made in the very memory the old one had.
  TEST(TaskPool, StaleHandlesCancelNothingLater) {
    manual_pool pool;
    order_log log;
    auto later = task_pool_util::TaskPool::clock::now() + 1h;
    auto ran = pool.pushDelayed(log.recorder(1), 0ms);
    ASSERT_TRUE(pool.run_next(later));
    auto cancelled = pool.pushDelayed(log.recorder(2), 0ms);
    pool.cancel_delayed(cancelled.task_id);
    for (int round = 0; round < 50; ++round) {
      // Fifty rounds give the allocator many chances to hand out a freed block again while both
      // old handles are still held.
      auto next = pool.pushDelayed(log.recorder(3), 0ms);
      EXPECT_NE(next.task_id, ran.task_id);
      EXPECT_NE(next.task_id, cancelled.task_id);
      EXPECT_FALSE(pool.cancel_delayed(ran.task_id));
      EXPECT_FALSE(pool.cancel_delayed(cancelled.task_id));
      EXPECT_FALSE(pool.cancel_delayed(nullptr));
      // The new task still runs, which shows that none of the three cancels above reached it.
      ASSERT_TRUE(pool.run_next(later));
    }
    // One 1 and then fifty 3s; the cancelled 2 must not appear.
    std::vector<int> expected(51, 3);
    expected.front() = 1;
    EXPECT_EQ(log.order(), expected);
  }

  TEST(TaskPool, ImmediateTasksGoBeforeOverdueDelayedOnes) {
    manual_pool pool;
    order_log log;
    // Pushed first and a second overdue when picked, yet it waits for both immediate tasks, which
    // keep their push order.
    pool.pushDelayed(log.recorder(3), 0ms);
    pool.push(log.recorder(1));
    pool.push(log.recorder(2));
    auto later = task_pool_util::TaskPool::clock::now() + 1s;
    while (pool.run_next(later)) {}
    EXPECT_EQ(log.order(), (std::vector<int> {1, 2, 3}));
  }

  TEST(TaskPool, DelayedTaskIsNotTakenBeforeItIsDue) {
    manual_pool pool;
    auto task = pool.pushDelayed([] {}, 10s);
    EXPECT_FALSE(pool.run_next(task_pool_util::TaskPool::clock::now()));
    EXPECT_TRUE(pool.run_next(task_pool_util::TaskPool::clock::now() + 11s));
  }

  TEST(TaskPool, ResultsAndExceptionsArriveThroughTheFuture) {
    thread_pool_util::ThreadPool pool;
    pool.start_workers(1);
    auto sum = pool.push([](int a, int b) { return a + b; }, 2, 3);
    // The exception has to end up in the future; leaving the worker's thread function, it would
    // terminate the process.
    auto failing = pool.push([]() -> int { throw std::runtime_error("task failed"); });
    auto after = pool.push([] { return 1; });
    EXPECT_EQ(sum.get(), 5);
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(after.get(), 1);  // the worker survived the exception
    pool.stop_workers();
    pool.join_workers();
  }

  TEST(TaskPool, TaskPushedFromATaskRunsAfterIt) {
    order_log log;
    thread_pool_util::ThreadPool pool;
    pool.start_workers(1);
    std::promise<std::future<void>> inner;
    pool.push([&] {
      // The inner task is queued before 1 is logged, but the only worker is busy until this lambda
      // returns, so 2 comes second.
      inner.set_value(pool.push(log.recorder(2)));
      log.recorder(1)();
    });
    // The first get() waits for the outer task to hand over the inner future, the second for the
    // inner task itself.
    inner.get_future().get().get();
    EXPECT_EQ(log.order(), (std::vector<int> {1, 2}));
    pool.stop_workers();
    pool.join_workers();
  }

  TEST(TaskPool, StopEndsWorkersWithoutRunningTasksNotYetDue) {
    thread_pool_util::ThreadPool pool;
    pool.start_workers(1);
    bool ran = false;
    auto pending = pool.pushDelayed([&] { ran = true; }, 10s);
    pool.stop_workers();
    pool.join_workers();  // returns long before the task is due
    EXPECT_FALSE(ran);
    // A timeout means the task is still held by the pool: had it run or been destroyed, the future
    // would be ready.
    EXPECT_EQ(pending.future.wait_for(0s), std::future_status::timeout);
  }

}  // namespace
