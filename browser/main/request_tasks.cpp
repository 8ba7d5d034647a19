#include "main/request_tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmere {

  namespace {
    std::mutex running_mutex;
    std::condition_variable running_changed;
    std::size_t running = 0;
  }  // namespace

  void spawn_request_task(std::function<void()> task) {
    {
      std::lock_guard lock(running_mutex);
      ++running;
    }
    std::thread([task = std::move(task)] {
      task();
      std::lock_guard lock(running_mutex);
      --running;
      running_changed.notify_all();
    }).detach();
  }

  bool wait_request_tasks(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(running_mutex);
    return running_changed.wait_for(lock, limit, [] { return running == 0; });
  }

}  // namespace quillmere
