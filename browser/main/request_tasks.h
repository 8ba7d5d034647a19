#pragma once
// Request tasks run beside the servers' loops, so blocking bridge exchanges
// never hold a listener; shutdown waits a while for those still running.

#include <chrono>
#include <functional>

namespace quillmere {

  void spawn_request_task(std::function<void()> task);
  // True when every task ended within the time.
  bool wait_request_tasks(std::chrono::steady_clock::duration limit);

}  // namespace quillmere
