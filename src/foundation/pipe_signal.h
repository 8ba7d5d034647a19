#pragma once
// A write to a pipe or socket whose reader has gone (a console piped into a
// pager that was quit, a helper that exited, a peer that closed) fails with
// EPIPE in the host instead of raising SIGPIPE, whose default action would
// end the host in the middle of a stream. The programs the host starts get
// the default back: an ignored signal stays ignored across exec, and many
// programs rely on SIGPIPE to stop writing into a closed pipe. They also
// start with no signal blocked: the mask is inherited too, and the thread
// that starts a child may hold SIGPIPE blocked around a library call.

#include <signal.h>
#include <spawn.h>

// Once at start, before any thread exists.
inline void ignore_pipe_signal() noexcept {
  ::signal(SIGPIPE, SIG_IGN);
}

// In a child between fork and exec; async-signal-safe.
inline void restore_child_signals() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The same for posix_spawn; 0 or the error number.
inline int restore_child_signals_on_spawn(posix_spawnattr_t &attributes) noexcept {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  if (int failure = ::posix_spawnattr_setsigdefault(&attributes, &defaults)) {
    return failure;
  }
  if (int failure = ::posix_spawnattr_setsigmask(&attributes, &none)) {
    return failure;
  }
  return ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}
