#pragma once
// A PulseAudio main loop on a thread of its own. The loop thread holds the lock
// except while it sleeps in poll, so any thread that takes the lock may touch the
// context; completions then run on the loop thread once the lock is released.

#include <pulse/mainloop.h>

#include <mutex>
#include <thread>

namespace platf::pa {

  class loop_t {
  public:
    loop_t();
    ~loop_t();
    loop_t(const loop_t &) = delete;
    loop_t &operator=(const loop_t &) = delete;

    pa_mainloop_api *api();

    void start();
    bool running() const { return thread_.joinable(); }

    // Ends the loop with return value 0 and joins its thread; nothing when it never started.
    void quit_and_join();

    // Hold while issuing requests; call wakeup() after releasing so the loop sees them.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    void wakeup();

  private:
    static int poll_unlocked(struct pollfd *fds, unsigned long count, int timeout, void *self);
    void run();

    pa_mainloop *mainloop_;
    std::mutex mutex_;
    std::thread thread_;
  };

}  // namespace platf::pa
