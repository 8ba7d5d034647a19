#include "foundation/process_control.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>
#include <signal.h>
#include <unistd.h>
#include <thread>

std::atomic<std::int32_t> requested_exit_code {0};

namespace {
  char **program_argv = nullptr;
}  // namespace

void request_program_exit(std::int32_t code, bool asynchronous) {
  std::int32_t none = 0;
  requested_exit_code.compare_exchange_strong(none, code);
  // To the process, not this thread: the signal thread must see it.
  ::kill(::getpid(), SIGINT);
  if (!asynchronous) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds {1});
    }
  }
}

void raise_debug_trap() {
  std::raise(SIGTRAP);
}

void save_program_argv(int argc, char **argv) {
  (void) argc;
  program_argv = argv;
}

char **saved_program_argv() {
  if (program_argv) {
    return program_argv;
  }
  // A program that did not save its arguments (a helper linked with the
  // platform layer) re-executes with the ones the kernel recorded.
  static std::vector<std::string> words = [] {
    std::vector<std::string> result;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string word; std::getline(in, word, '\0');) {
      result.push_back(word);
    }
    return result;
  }();
  static std::vector<char *> argv = [] {
    std::vector<char *> result;
    for (auto &word : words) {
      result.push_back(word.data());
    }
    result.push_back(nullptr);
    return result;
  }();
  return argv.data();
}
