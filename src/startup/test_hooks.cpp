#include "startup/test_hooks.h"

#ifdef VELTRANE_TEST_HOOKS
  #include "foundation/host_supervision.h"
  #include "foundation/process_control.h"

  #include <chrono>
  #include <cstdlib>
  #include <string>
  #include <thread>

void test_hook_block_shutdown() {
  if (const char *ms = std::getenv("VELTRANE_TEST_BLOCK_SHUTDOWN_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds {std::atol(ms)});
  }
}

void test_hook_after_ready() {
  if (const char *action = std::getenv("VELTRANE_TEST_INTENT")) {
    host_supervision::report_intent(action);
    request_program_exit(0, true);
  }
}
#else
void test_hook_block_shutdown() {}
void test_hook_after_ready() {}
#endif
