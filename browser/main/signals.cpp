#include "main/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace quillmere {

  namespace {
    sigset_t stop_signals() {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      return set;
    }
  }  // namespace

  void block_stop_signals() {
    auto set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
  }

  void cancel_on_stop_signal(const context_ptr &run) {
    std::thread([run] {
      auto set = stop_signals();
      int received = 0;
      sigwait(&set, &received);
      run->cancel();
    }).detach();
  }

}  // namespace quillmere
