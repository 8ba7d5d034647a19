// The capture probe's question whether the GPU is the host's, answered by
// VM hosting once it runs. The capture side cannot link VM hosting itself:
// VM hosting builds on capture.

#include "neighbours.h"

#include <mutex>

namespace vm {

  namespace {
    std::mutex check_mutex;
    std::function<bool()> installed_check;
  }  // namespace

  void set_capture_gpu_check(std::function<bool()> check) {
    std::lock_guard lock {check_mutex};
    installed_check = std::move(check);
  }

  bool capture_gpu_available() {
    std::function<bool()> check;
    {
      std::lock_guard lock {check_mutex};
      check = installed_check;
    }
    return check ? check() : true;
  }

}  // namespace vm
