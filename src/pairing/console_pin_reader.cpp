/*
 * Runs one thread that prompts for PINs in the order they were asked for and delivers each typed
 * line to the pairing at the front of the queue. Asking only queues a unique id under the mutex
 * and wakes the thread; the blocking read happens without the mutex, so callers do not wait for
 * typing. The destructor stops the thread through two channels: the condition variable when it is
 * idle and the pipe when it is inside poll.
 */
#include "pairing/console_pin_reader.h"

#include "pairing/pairing_handshake.h"

#include "foundation/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace pairhttp {

  console_pin_reader::console_pin_reader(int input, std::ostream &prompt): input_(input), prompt_(prompt) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
      BOOST_LOG(error_log) << "Console PIN: cannot make its wake-up pipe; a shutdown waits for the next line";
    }
    thread_ = std::thread([this] { run(); });
  }

  console_pin_reader::~console_pin_reader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (wake_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    }
    // Joined before the descriptors close, since the thread may still be polling them.
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  void console_pin_reader::ask(const std::string &uniqueid) {
    {
      std::lock_guard lock(mutex_);
      if (std::find(waiting_.begin(), waiting_.end(), uniqueid) != waiting_.end()) {
        return;
      }
      waiting_.push_back(uniqueid);
    }
    changed_.notify_all();
  }

  // With "1234", a newline and "56" pending, the line becomes "1234" and "56" stays for the next
  // call.
  bool console_pin_reader::read_line(std::string &line) {
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
      }
      std::array<pollfd, 2> watched {{{input_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
      if (::poll(watched.data(), wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      // Stays 0 without a pipe, as poll was then given one descriptor; tested before the input so
      // that stopping wins over typed text.
      if (watched[1].revents != 0) {
        return false;
      }
      char buffer[256];
      const auto got = ::read(input_, buffer, sizeof(buffer));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  void console_pin_reader::run() {
    for (;;) {
      std::string uniqueid;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
          return;
        }
        uniqueid = waiting_.front();
      }
      prompt_ << "Please insert pin: " << std::flush;
      std::string line;
      if (!read_line(line)) {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
          BOOST_LOG(warning_log) << "Console PIN: standard input ended; PINs can come from the web UI only";
        }
        return;
      }
      {
        std::lock_guard lock(mutex_);
        // Still the id copied above: ask adds at the back and only this thread removes.
        waiting_.pop_front();
      }
      if (!deliver_console_pin(uniqueid, line)) {
        BOOST_LOG(info_log) << "Console PIN: the pairing of [" << logging::clip_peer_text(uniqueid) << "] no longer waits for it";
      }
    }
  }

}  // namespace pairhttp
