#include "vm/helper_commands.h"

#include <atomic>

namespace vm {

  namespace {
    std::atomic<std::chrono::milliseconds::rep> limit_ms {60'000};
  }  // namespace

  ProcessRunner::outcome run_helper_command(const ProcessRunner::launch &what) {
    auto deadline = ProcessRunner::clock::now() + helper_time_limit();
    return ProcessRunner::execute(what, {}, deadline);
  }

  void set_helper_time_limit(std::chrono::milliseconds limit) {
    limit_ms = limit.count();
  }

  std::chrono::milliseconds helper_time_limit() {
    return std::chrono::milliseconds {limit_ms.load()};
  }

  std::string without_final_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }

}  // namespace vm
