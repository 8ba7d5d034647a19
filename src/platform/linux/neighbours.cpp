// The answers capture asks of the subsystems above it. The capture side
// cannot link them itself: VM hosting and the video pipeline build on capture.

#include "neighbours.h"

#include "foundation/config.h"

#include <mutex>

namespace platf {

  namespace {
    std::mutex check_mutex;
    std::function<bool()> installed_check;
    std::function<std::int32_t()> installed_hevc_mode_source;

    template <class T>
    T installed_copy(const T &hook) {
      std::lock_guard lock {check_mutex};
      return hook;
    }
  }  // namespace

  void set_capture_gpu_check(std::function<bool()> check) {
    std::lock_guard lock {check_mutex};
    installed_check = std::move(check);
  }

  bool capture_gpu_available() {
    auto check = installed_copy(installed_check);
    return check ? check() : true;
  }

  void set_active_hevc_mode_source(std::function<std::int32_t()> source) {
    std::lock_guard lock {check_mutex};
    installed_hevc_mode_source = std::move(source);
  }

  std::int32_t active_hevc_mode() {
    auto source = installed_copy(installed_hevc_mode_source);
    return source ? source() : config::video.hevc_mode;
  }

}  // namespace platf
