#include "foundation/log_backlog_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace logging {

  // Shared with the writing thread, which may outlive the writer when it is
  // still blocked on the reader at the end; the last of them closes an owned
  // descriptor, so that no write goes to a number given to another file.
  struct backlog_writer::state {
    ~state() {
      if (owns) {
        ::close(fd);
      }
    }

    int fd = -1;
    bool owns = false;
    std::size_t limit = 0;
    left_out_line note;
    std::mutex mutex;
    std::condition_variable changed;
    std::string backlog;
    // Bytes of the write under way: they count against the limit until written.
    std::size_t writing = 0;
    // Lines left out since the reader last caught up.
    std::uint64_t left_out = 0;
    bool stopping = false;

    bool idle() const { return backlog.empty() && writing == 0 && left_out == 0; }
  };

  namespace {
    // Gives up on the text when the reader is gone (closed, a broken pipe).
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
        // A console left non-blocking by whoever shares it, or a log opened
        // so that it never holds up the host: wait here, do not spin.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd writable {fd, POLLOUT, 0};
          ::poll(&writable, 1, 1000);
          continue;
        }
        return;
      }
    }
  }  // namespace

  void backlog_writer::write_out(const std::shared_ptr<state> &shared) {
    auto &s = *shared;
    std::unique_lock lock {s.mutex};
    for (;;) {
      s.changed.wait(lock, [&] { return s.stopping || !s.backlog.empty() || s.left_out > 0; });
      // Everything taken before the gap is out: say what the reader missed.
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

  backlog_writer::backlog_writer(int fd, left_out_line note, std::size_t backlog_limit, bool owns):
      state_(std::make_shared<state>()) {
    state_->fd = fd;
    state_->owns = owns;
    state_->limit = backlog_limit;
    state_->note = std::move(note);
    writer_ = std::thread {write_out, state_};
  }

  backlog_writer::~backlog_writer() {
    bool idle;
    {
      std::lock_guard lock {state_->mutex};
      state_->stopping = true;
      idle = state_->idle();
      if (!idle) {
        // Lines the reader has not taken yet are dropped: the host's exit
        // must not wait on it.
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

  void backlog_writer::write_line(std::string_view line, std::uint64_t lines) {
    auto &s = *state_;
    bool wake;
    {
      std::lock_guard lock {s.mutex};
      // Only a thread with nothing to do waits for lines.
      wake = s.backlog.empty() && s.left_out == 0;
      // Once one line is left out, so is every line until the reader has
      // caught up: the lines it gets stay in order and the gap is one.
      if (s.left_out > 0 || s.backlog.size() + s.writing + line.size() > s.limit) {
        s.left_out += lines;
      }
      else {
        s.backlog += line;
      }
    }
    if (wake) {
      s.changed.notify_all();
    }
  }

  bool backlog_writer::drain(std::chrono::steady_clock::time_point deadline) {
    auto &s = *state_;
    std::unique_lock lock {s.mutex};
    return s.changed.wait_until(lock, deadline, [&] { return s.idle(); });
  }

}  // namespace logging
