#pragma once
// The one process-wide supervision state, shared by the files of the
// supervision channel.

#include "foundation/deadline_mutex.h"

#include <atomic>
#include <thread>

namespace host_supervision::detail {

  struct supervision_state {
    std::atomic<int> supervisor_fd {-1};
    std::atomic<int> singleton_fd {-1};
    std::atomic<bool> supervised {false};
    std::atomic<bool> application_ready {false};
    std::atomic<bool> channel_lost {false};
    std::atomic<bool> watchdog_stop {false};
    std::atomic<bool> listener_failure {false};
    std::atomic<int> intent_exit_status {0};
    std::atomic<int> listener_bits {0};
    // Serialises senders and the closing of the descriptors.
    sync_util::deadline_mutex send_mutex;
    std::thread watchdog;
  };

  supervision_state &state();

  // Raises the "shutdown" event of the process mail hub, when there is one.
  void raise_process_shutdown();

  // The bit of a core listener port; 0 for any other port.
  int listener_bit_of_port(int port);

  void start_watchdog();

}  // namespace host_supervision::detail
