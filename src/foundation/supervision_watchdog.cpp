#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/supervision_state.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace host_supervision::detail {

  namespace {
    using clock = std::chrono::steady_clock;

    // After the start command the supervisor sends nothing: input of any
    // kind, a hang-up or an error is the loss of the channel.
    void check_channel() {
      auto &s = state();
      pollfd input {s.supervisor_fd, POLLIN, 0};
      int ready = ::poll(&input, 1, 100);
      if (ready < 0) {
        if (errno != EINTR) {
          s.channel_lost = true;
        }
        return;
      }
      if (ready == 0) {
        return;
      }
      if (input.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        s.channel_lost = true;
        return;
      }
      nlohmann::json ignored;
      if (receive_supervisor_message(ignored) != 0) {
        s.channel_lost = true;
      }
    }

    void supervisor_watchdog() {
      auto &s = state();
      std::optional<clock::time_point> exit_deadline;
      while (!s.watchdog_stop) {
        check_channel();
        if (s.channel_lost && !exit_deadline) {
          // Logged before the shutdown is raised: whoever sees the shutdown
          // finds its cause in the log already.
          BOOST_LOG(error_log) << "Supervisor channel lost; shutting down managed host";
          exit_deadline = clock::now() + std::chrono::seconds {10};
          raise_process_shutdown();
        }
        if (exit_deadline) {
          if (clock::now() >= *exit_deadline) {
            int intent = s.intent_exit_status;
            std::_Exit(intent != 0 ? intent : 1);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds {100});
        }
      }
    }
  }  // namespace

  void start_watchdog() {
    state().watchdog = std::thread {supervisor_watchdog};
  }

}  // namespace host_supervision::detail
