#pragma once
// Deferred work: callables to run as soon as possible and callables to run
// after a delay. TaskPool keeps the tasks; ThreadPool adds the workers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace task_pool_util {

  class _ImplBase {
  public:
    virtual ~_ImplBase() = default;
    virtual void run() = 0;
  };

  // Running stores the result or the exception in the future's state, so a
  // task never throws into the worker.
  template <class R>
  class _Impl: public _ImplBase {
  public:
    explicit _Impl(std::packaged_task<R()> task): task_(std::move(task)) {}
    void run() override { task_(); }

  private:
    std::packaged_task<R()> task_;
  };

  // Names one delayed task for cancelling. Ids count up and are never reused,
  // so a handle kept after its task ran or was cancelled matches no later task.
  class task_id_t {
  public:
    constexpr task_id_t() = default;
    constexpr task_id_t(std::nullptr_t) {}
    constexpr explicit task_id_t(std::uint64_t value): value_(value) {}
    constexpr explicit operator bool() const { return value_ != 0; }
    constexpr std::uint64_t value() const { return value_; }
    friend constexpr bool operator==(task_id_t, task_id_t) = default;

  private:
    std::uint64_t value_ = 0;  // 0: no task
  };

  template <class R>
  struct timer_task_t {
    task_id_t task_id;
    std::future<R> future;
  };

  class TaskPool {
  public:
    using clock = std::chrono::steady_clock;
    using task_t = std::unique_ptr<_ImplBase>;

    TaskPool() = default;
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;
    virtual ~TaskPool() = default;

    template <class F, class... Args>
    auto push(F &&f, Args &&...args) {
      auto [task, future] = make_task(std::forward<F>(f), std::forward<Args>(args)...);
      auto pool_lock = lock_pool();
      {
        std::lock_guard lock {task_mutex_};
        immediate_.emplace_back(std::move(task));
      }
      wake(false);
      return std::move(future);
    }

    template <class F, class Rep, class Period>
    auto pushDelayed(F &&f, std::chrono::duration<Rep, Period> delay) {
      auto pool_lock = lock_pool();
      auto due = clock::now() + std::chrono::duration_cast<clock::duration>(delay);
      auto [task, future] = make_task(std::forward<F>(f));
      task_id_t id;
      {
        std::lock_guard lock {task_mutex_};
        id = insert_delayed(due, std::move(task));
      }
      // The earliest deadline may have moved: every idle worker recomputes it.
      wake(true);
      return timer_task_t<future_value_t<decltype(future)>> {id, std::move(future)};
    }

    // Destroys a delayed task that has not been taken yet; its future reports
    // a broken promise. True when it did; unknown ids are ignored.
    bool cancel_delayed(task_id_t id);

  protected:
    // The worker side supplies the pool lock and the wake-ups.
    virtual std::unique_lock<std::mutex> lock_pool() { return {}; }
    virtual void wake(bool all) { (void) all; }

    // Under the task mutex: the oldest immediate task, else the delayed task
    // due soonest when it is due by now.
    task_t pop_runnable(clock::time_point now);
    task_t pop_runnable_locked(clock::time_point now);
    bool has_runnable_locked(clock::time_point now) const;
    // Due time of the delayed task due soonest, if any.
    std::optional<clock::time_point> next_due_locked() const;

    std::mutex task_mutex_;

  private:
    template <class>
    struct future_value;
    template <class R>
    struct future_value<std::future<R>> {
      using type = R;
    };
    template <class Future>
    using future_value_t = typename future_value<Future>::type;

    template <class F, class... Args>
    static auto make_task(F &&f, Args &&...args) {
      using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
      std::packaged_task<R()> packaged {
        [f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable -> R {
          return std::invoke(std::move(f), std::move(args)...);
        }};
      auto future = packaged.get_future();
      task_t task = std::make_unique<_Impl<R>>(std::move(packaged));
      return std::pair {std::move(task), std::move(future)};
    }

    struct delayed_task_t {
      clock::time_point due;
      task_id_t id;
      task_t task;
    };

    // Under the task mutex; returns the new task's id.
    task_id_t insert_delayed(clock::time_point due, task_t task);

    std::deque<task_t> immediate_;
    // Sorted by due time, latest first: the task due soonest is at the back.
    std::vector<delayed_task_t> delayed_;
    std::uint64_t last_delayed_id_ = 0;
  };

}  // namespace task_pool_util

namespace thread_pool_util {

  class ThreadPool: public task_pool_util::TaskPool {
  public:
    ThreadPool() = default;
    ~ThreadPool() override;

    // The worker array must hold only finished threads: replacing or dropping
    // a running one ends the process.
    void start_workers(int n);
    // Clears the running flag and wakes everyone; does not join.
    void stop_workers();
    void join_workers();

  protected:
    std::unique_lock<std::mutex> lock_pool() override { return std::unique_lock {pool_mutex_}; }
    void wake(bool all) override;

  private:
    void worker_loop();

    std::vector<std::thread> workers_;
    std::condition_variable cv_;
    std::mutex pool_mutex_;
    std::atomic<bool> running_ {false};
  };

}  // namespace thread_pool_util
