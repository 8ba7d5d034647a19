#include "vm/sigpipe_shield.h"

#include <pthread.h>

#include <ctime>

namespace vm {

  namespace {
    sigset_t pipe_only() {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      return set;
    }
  }  // namespace

  SigpipeShield::SigpipeShield() {
    auto pipe = pipe_only();
    if (pthread_sigmask(SIG_BLOCK, &pipe, &previous_mask_) != 0) {
      return;
    }
    // Already blocked by the caller: it deals with SIGPIPE itself.
    blocked_here_ = sigismember(&previous_mask_, SIGPIPE) == 0;
    sigset_t pending;
    pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  SigpipeShield::~SigpipeShield() {
    if (!blocked_here_) {
      return;
    }
    if (!pending_before_) {
      auto pipe = pipe_only();
      timespec no_wait {};
      while (sigtimedwait(&pipe, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

}  // namespace vm
