#include "startup/guest_maintenance.h"

#include "foundation/logging.h"
#include "startup/startup_seams.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
  template <class F>
  void run_guarded(F &&step) {
    try {
      step();
    } catch (const std::exception &error) {
      BOOST_LOG(warning_log) << "Guest discovery maintenance failed: " << error.what();
    }
  }
}  // namespace

void guest_discovery_loop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (bool first_round = true;; first_round = false) {
    {
      std::unique_lock lock {mutex};
      wake.wait_for(lock, stop, std::chrono::seconds {5}, [] { return false; });
    }
    if (stop.stop_requested()) {
      return;
    }
    run_guarded(startup_seams::expire_guest_leases);
    if (!first_round) {
      run_guarded([&stop] { startup_seams::probe_and_register_running_vms(stop); });
    }
  }
}

void stop_vm_maintenance(std::jthread &guest_discovery_thread) {
  guest_discovery_thread.request_stop();
  if (guest_discovery_thread.joinable()) {
    guest_discovery_thread.join();
  }
  startup_seams::shut_down_guest_proxy();
}
