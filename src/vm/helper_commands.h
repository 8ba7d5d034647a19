#pragma once
// The VM manager's own helper programs (qemu-img, the seed builders, sudo,
// the fixed shell commands) run through the process runner, so that they
// are reaped by their run alone, and are killed and reaped once the helper
// time limit (60 s unless changed) has passed; that counts as a failure.

#include "foundation/process_runner.h"

#include <chrono>

namespace vm {

  ProcessRunner::outcome run_helper_command(const ProcessRunner::launch &what);

  void set_helper_time_limit(std::chrono::milliseconds limit);
  std::chrono::milliseconds helper_time_limit();

  // The captured text with one trailing newline removed, as it is logged.
  std::string without_final_newline(std::string text);

}  // namespace vm
