#include "foundation/task_pool.h"

#include <algorithm>

namespace task_pool_util {

  task_id_t TaskPool::insert_delayed(clock::time_point due, task_t task) {
    // Among equal due times the newest lies nearest the back and runs first.
    auto before = std::find_if(delayed_.begin(), delayed_.end(), [due](const auto &entry) {
      return entry.due < due;
    });
    const task_id_t id {++last_delayed_id_};
    delayed_.insert(before, delayed_task_t {due, id, std::move(task)});
    return id;
  }

  bool TaskPool::cancel_delayed(task_id_t id) {
    // Destroyed outside the lock: the callable's captures may take locks of their own.
    task_t cancelled;
    {
      std::lock_guard lock {task_mutex_};
      auto found = std::find_if(delayed_.begin(), delayed_.end(), [id](const auto &entry) {
        return entry.id == id;
      });
      if (!id || found == delayed_.end()) {
        return false;
      }
      cancelled = std::move(found->task);
      delayed_.erase(found);
    }
    return true;
  }

  TaskPool::task_t TaskPool::pop_runnable_locked(clock::time_point now) {
    if (!immediate_.empty()) {
      auto task = std::move(immediate_.front());
      immediate_.pop_front();
      return task;
    }
    if (!delayed_.empty() && delayed_.back().due <= now) {
      auto task = std::move(delayed_.back().task);
      delayed_.pop_back();
      return task;
    }
    return nullptr;
  }

  TaskPool::task_t TaskPool::pop_runnable(clock::time_point now) {
    std::lock_guard lock {task_mutex_};
    return pop_runnable_locked(now);
  }

  bool TaskPool::has_runnable_locked(clock::time_point now) const {
    return !immediate_.empty() || (!delayed_.empty() && delayed_.back().due <= now);
  }

  std::optional<TaskPool::clock::time_point> TaskPool::next_due_locked() const {
    if (delayed_.empty()) {
      return std::nullopt;
    }
    return delayed_.back().due;
  }

}  // namespace task_pool_util

namespace thread_pool_util {

  ThreadPool::~ThreadPool() {
    if (running_) {
      stop_workers();
    }
    join_workers();
  }

  void ThreadPool::start_workers(int n) {
    running_ = true;
    workers_.resize(n);
    for (auto &worker : workers_) {
      worker = std::thread {&ThreadPool::worker_loop, this};
    }
  }

  void ThreadPool::stop_workers() {
    std::lock_guard lock {pool_mutex_};
    running_ = false;
    cv_.notify_all();
  }

  void ThreadPool::join_workers() {
    for (auto &worker : workers_) {
      if (worker.joinable()) {
        worker.join();
      }
    }
  }

  void ThreadPool::wake(bool all) {
    if (all) {
      cv_.notify_all();
    }
    else {
      cv_.notify_one();
    }
  }

  void ThreadPool::worker_loop() {
    while (running_) {
      if (auto task = pop_runnable(clock::now())) {
        task->run();
        continue;
      }

      std::unique_lock pool_lock {pool_mutex_};
      std::optional<clock::time_point> due;
      {
        std::lock_guard lock {task_mutex_};
        // A task pushed between the first look and taking the pool mutex has
        // already sent its wake-up; look again instead of missing it.
        if (has_runnable_locked(clock::now())) {
          continue;
        }
        due = next_due_locked();
      }
      if (!running_) {
        break;
      }
      if (due) {
        cv_.wait_until(pool_lock, *due);
      }
      else {
        cv_.wait(pool_lock);
      }
    }

    // Drain what is runnable now; tasks not yet due die with the pool.
    while (auto task = pop_runnable(clock::now())) {
      task->run();
    }
  }

}  // namespace thread_pool_util
