#pragma once
// Keeps SIGPIPE from the calling thread while it lives. libvirt's client
// writes to the daemon's socket without MSG_NOSIGNAL, so a daemon that went
// away would otherwise end the host at the next call instead of failing it.
// A SIGPIPE raised meanwhile is consumed; one already pending stays.

#include <signal.h>

namespace vm {

  class SigpipeShield {
  public:
    SigpipeShield();
    ~SigpipeShield();
    SigpipeShield(const SigpipeShield &) = delete;
    SigpipeShield &operator=(const SigpipeShield &) = delete;

  private:
    sigset_t previous_mask_ {};
    bool blocked_here_ = false;
    bool pending_before_ = false;
  };

}  // namespace vm
