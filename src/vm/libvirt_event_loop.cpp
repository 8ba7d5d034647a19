#include "vm/libvirt_event_loop.h"

#include <libvirt/libvirt.h>

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace vm {

  void start_libvirt_event_loop() {
    static std::once_flag started;
    std::call_once(started, [] {
      if (virEventRegisterDefaultImpl() != 0) {
        return;
      }
      // Runs for the life of the process. Its keep-alive writes may hit a
      // daemon that went away: SIGPIPE stays blocked on this thread.
      std::thread {[] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (virEventRunDefaultImpl() == 0) {
        }
      }}.detach();
    });
  }

}  // namespace vm
