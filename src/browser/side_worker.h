#pragma once
// One thread beside the bridge's accept loop for work that may take long
// (a password's bcrypt check, parsing a record of megabytes): the accept
// loop answers the gateway's health checks and every signed-in request, so
// it hands such work here and picks the results up on its next passes. At
// most `capacity` jobs are waiting, running or finished but not taken back;
// the accept loop refuses more.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace browser {

  template <class Job, class Result>
  class side_worker {
  public:
    using work = std::function<Result(Job)>;

    side_worker(std::size_t capacity, work run_job): capacity_(capacity), run_job_(std::move(run_job)), thread_(&side_worker::run, this) {}

    ~side_worker() {
      stop();
    }

    side_worker(const side_worker &) = delete;
    side_worker &operator=(const side_worker &) = delete;

    bool has_room() {
      std::lock_guard lock(mutex_);
      return !stopping_ && outstanding_ < capacity_;
    }

    // Call only when has_room() said so; after stop() the job is dropped.
    void submit(Job job) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          return;
        }
        ++outstanding_;
        queue_.push_back(std::move(job));
      }
      wake_.notify_one();
    }

    std::vector<Result> take_finished() {
      std::lock_guard lock(mutex_);
      outstanding_ -= finished_.size();
      return std::exchange(finished_, {});
    }

    // Ends the thread; jobs not done yet and results not taken are dropped.
    void stop() {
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

  private:
    void run() {
      std::unique_lock lock(mutex_);
      while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
          return;
        }
        auto next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        auto result = run_job_(std::move(next));
        lock.lock();
        finished_.push_back(std::move(result));
      }
    }

    const std::size_t capacity_;
    const work run_job_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<Result> finished_;
    std::size_t outstanding_ = 0;  // submitted and not taken back yet
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above exists
  };

}  // namespace browser
