#include "startup/host_signals.h"

#include "foundation/crash_handler.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/process_control.h"
#include "foundation/process_objects.h"
#include "foundation/signal_dispatch.h"

#include <csignal>
#include <cstdlib>

namespace {
  constexpr std::chrono::seconds forced_exit_flush_limit {2};

  // Each signal schedules its own forced exit; nothing cancels them. Only a
  // running task pool worker runs them, so a finished shutdown never does.
  auto make_handler(const char *message, safe::mail_event_t<bool> shutdown_event, display_guard_slot &display_guard) {
    return [message, shutdown_event, &display_guard] {
      BOOST_LOG(info_log) << message;
      process_task_pool.pushDelayed(force_shutdown_task, std::chrono::seconds {10});
      shutdown_event->set(true);
      display_guard.release();
    };
  }
}  // namespace

void force_shutdown_task() {
  BOOST_LOG(fatal_log) << "10 seconds passed, yet Veltrane's still running: Forcing shutdown";
  // Whatever holds up the log, the host ends.
  logging::flush_sink_within(forced_exit_flush_limit);
  int status = host_supervision::supervision_exit_code(0);
  if (status != 0) {
    std::_Exit(status);
  }
  raise_debug_trap();
}

void install_host_signal_handlers(const safe::mail_event_t<bool> &shutdown_event, display_guard_slot &display_guard,
                                  const std::string &log_path) {
  signal_handlers.try_emplace(SIGINT, make_handler("Interrupt handler called", shutdown_event, display_guard));
  signal_handlers.try_emplace(SIGTERM, make_handler("Terminate handler called", shutdown_event, display_guard));
  start_signal_dispatch();
  install_crash_handler(log_path);
}
