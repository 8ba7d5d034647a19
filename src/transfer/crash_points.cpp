#include "transfer/crash_points.h"

#ifdef VELTRANE_TEST_HOOKS
  #include <atomic>
  #include <csignal>
  #include <cstdlib>
  #include <string>
  #include <unistd.h>

namespace file_transfer {

  namespace {

    struct armed_point {
      std::string step;
      long pass = 0;
      std::atomic<long> seen {0};
    };

    armed_point *read_armed_point() {
      const char *value = std::getenv("VELTRANE_TEST_CRASH_AT");
      if (!value) {
        return nullptr;
      }
      std::string text = value;
      auto colon = text.rfind(':');
      if (colon == std::string::npos) {
        return nullptr;
      }
      auto *point = new armed_point;
      point->step = text.substr(0, colon);
      point->pass = std::atol(text.c_str() + colon + 1);
      return point;
    }

  }  // namespace

  void crash_point(std::string_view step) noexcept {
    static armed_point *armed = read_armed_point();
    if (!armed || armed->step != step) {
      return;
    }
    if (armed->seen.fetch_add(1) + 1 == armed->pass) {
      ::kill(::getpid(), SIGKILL);
    }
  }

}  // namespace file_transfer
#else
namespace file_transfer {

  void crash_point(std::string_view) noexcept {}

}  // namespace file_transfer
#endif
