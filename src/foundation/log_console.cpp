#include "foundation/log_console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace logging {

  // Shared with the writing thread, which may outlive the writer when it is
  // still blocked on the console at the end.
  struct console_writer::state {
    int fd;
    std::size_t limit;
    left_out_line note;
    std::mutex mutex;
    std::condition_variable changed;
    std::string backlog;
    // Bytes of the write under way: they count against the limit until written.
    std::size_t writing = 0;
    // Lines left out since the console last caught up.
    std::uint64_t left_out = 0;
    bool stopping = false;

    bool idle() const { return backlog.empty() && writing == 0 && left_out == 0; }
  };

  namespace {
    // Gives up on the text when the console is gone (closed, a broken pipe).
    void write_all(int fd, std::string_view text) {
      while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n > 0) {
          text.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) {
          continue;
        }
        // A console left non-blocking by whoever shares it: wait, do not spin.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd writable {fd, POLLOUT, 0};
          ::poll(&writable, 1, 1000);
          continue;
        }
        return;
      }
    }
  }  // namespace

  void console_writer::write_out(const std::shared_ptr<state> &shared) {
    auto &s = *shared;
    std::unique_lock lock {s.mutex};
    for (;;) {
      s.changed.wait(lock, [&] { return s.stopping || !s.backlog.empty() || s.left_out > 0; });
      // Everything taken before the gap is out: say what the console missed.
      if (s.backlog.empty() && s.left_out > 0) {
        s.backlog = s.note(std::exchange(s.left_out, 0));
      }
      if (s.backlog.empty()) {
        return;
      }
      std::string batch;
      batch.swap(s.backlog);
      s.writing = batch.size();
      lock.unlock();
      write_all(s.fd, batch);
      lock.lock();
      s.writing = 0;
      s.changed.notify_all();
    }
  }

  console_writer::console_writer(int fd, left_out_line note, std::size_t backlog_limit):
      state_(std::make_shared<state>()) {
    state_->fd = fd;
    state_->limit = backlog_limit;
    state_->note = std::move(note);
    writer_ = std::thread {write_out, state_};
  }

  console_writer::~console_writer() {
    bool idle;
    {
      std::lock_guard lock {state_->mutex};
      state_->stopping = true;
      idle = state_->idle();
      if (!idle) {
        // Lines the console has not taken yet are dropped (the log file, if
        // any, has them): the host's exit must not wait on it.
        state_->backlog.clear();
        state_->left_out = 0;
      }
    }
    state_->changed.notify_all();
    if (idle) {
      writer_.join();
    }
    else {
      writer_.detach();
    }
  }

  void console_writer::write_line(std::string_view line) {
    auto &s = *state_;
    bool wake;
    {
      std::lock_guard lock {s.mutex};
      // Only a thread with nothing to do waits for lines.
      wake = s.backlog.empty() && s.left_out == 0;
      // Once one line is left out, so is every line until the console has
      // caught up: the lines it shows stay in order and the gap is one.
      if (s.left_out > 0 || s.backlog.size() + s.writing + line.size() > s.limit) {
        ++s.left_out;
      }
      else {
        s.backlog += line;
      }
    }
    if (wake) {
      s.changed.notify_all();
    }
  }

  bool console_writer::drain(std::chrono::milliseconds limit) {
    auto &s = *state_;
    std::unique_lock lock {s.mutex};
    return s.changed.wait_for(lock, limit, [&] { return s.idle(); });
  }

}  // namespace logging
