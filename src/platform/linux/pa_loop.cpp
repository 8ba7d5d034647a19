#include "platform/linux/pa_loop.h"

#include "foundation/logging.h"

#include <poll.h>

namespace platf::pa {

  loop_t::loop_t(): mainloop_(pa_mainloop_new()) {
    pa_mainloop_set_poll_func(mainloop_, &loop_t::poll_unlocked, this);
  }

  loop_t::~loop_t() {
    quit_and_join();
    pa_mainloop_free(mainloop_);
  }

  pa_mainloop_api *loop_t::api() {
    return pa_mainloop_get_api(mainloop_);
  }

  void loop_t::start() {
    thread_ = std::thread([this] { run(); });
  }

  void loop_t::run() {
    std::unique_lock guard(mutex_);
    int retval = 0;
    if (pa_mainloop_run(mainloop_, &retval) < 0) {
      BOOST_LOG(error_log) << "Couldn't run pulseaudio main loop";
    }
  }

  // Sleeping without the lock is what lets callers issue requests between dispatches.
  int loop_t::poll_unlocked(struct pollfd *fds, unsigned long count, int timeout, void *self) {
    auto &loop = *static_cast<loop_t *>(self);
    loop.mutex_.unlock();
    int result = ::poll(fds, count, timeout);
    loop.mutex_.lock();
    return result;
  }

  void loop_t::wakeup() {
    pa_mainloop_wakeup(mainloop_);
  }

  void loop_t::quit_and_join() {
    if (!thread_.joinable()) {
      return;
    }
    {
      auto guard = lock();
      pa_mainloop_quit(mainloop_, 0);
    }
    wakeup();
    thread_.join();
  }

}  // namespace platf::pa
