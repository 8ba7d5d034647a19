#include "platform/timer.h"

#include "sleep.h"

#include <cerrno>
#include <ctime>

namespace platf {

  void sleep_resuming(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) {
      return;
    }
    timespec request {
      static_cast<time_t>(duration.count() / 1'000'000'000),
      static_cast<long>(duration.count() % 1'000'000'000),
    };
    timespec remaining {};
    while (::nanosleep(&request, &remaining) < 0) {
      if (errno != EINTR) {
        return;
      }
      request = remaining;
    }
  }

  namespace {
    class linux_high_precision_timer: public high_precision_timer {
    public:
      void sleep_for(std::int64_t nanoseconds) override { sleep_resuming(std::chrono::nanoseconds {nanoseconds}); }
      bool is_valid() override { return true; }
    };
  }  // namespace

  std::unique_ptr<high_precision_timer> make_high_precision_timer() {
    return std::make_unique<linux_high_precision_timer>();
  }

  void on_stream_started() {}
  void on_stream_stopped() {}

}  // namespace platf
