#pragma once
// What SIGINT and SIGTERM do for the host, and the forced exit that ends a
// shutdown still running 10 seconds later.

#include "foundation/mail.h"
#include "startup/display_guard_slot.h"

// Registers the SIGINT and SIGTERM handlers (keeping entries that exist),
// starts their dispatch thread and installs the SIGSEGV handler.
void install_host_signal_handlers(const safe::mail_event_t<bool> &shutdown_event, display_guard_slot &display_guard,
                                  const std::string &log_path);

// Runs on the task pool: logs, flushes and ends the process with the
// supervision exit status, or by SIGTRAP when that is 0.
void force_shutdown_task();
