#pragma once
// SIGINT and SIGTERM end the run context; the signals are blocked in every
// thread and taken by one waiting thread.

#include "common/context.h"

namespace quillmere {

  // Call before any other thread starts.
  void block_stop_signals();
  // Cancels the context on the first SIGINT or SIGTERM.
  void cancel_on_stop_signal(const context_ptr &run);

}  // namespace quillmere
