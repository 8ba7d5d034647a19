#include "foundation/log_file.h"

#include "foundation/crash_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace logging {

  namespace {
    // Appending: the crash handler writes through a descriptor of its own,
    // and a line written meanwhile must land after its lines, not over them.
    int open_for_appending(const std::string &path) {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    }
  }  // namespace

  log_file::log_file(std::string path, std::uint64_t limit): path_(std::move(path)), limit_(limit) {
    fd_ = open_for_appending(path_);
    if (fd_ >= 0) {
      ::unlink((path_ + ".1").c_str());
    }
  }

  log_file::~log_file() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  void log_file::start_anew() {
    const auto older = path_ + ".1";
    if (::rename(path_.c_str(), older.c_str()) == 0) {
      if (int fresh = open_for_appending(path_); fresh >= 0) {
        ::close(fd_);
        fd_ = fresh;
        size_ = 0;
        line_open_ = false;
        reopen_crash_log();
        return;
      }
      // Better the file emptied under its own name than lines nobody finds.
      ::rename(older.c_str(), path_.c_str());
    }
    if (::ftruncate(fd_, 0) == 0) {
      size_ = 0;
      line_open_ = false;
    }
  }

  void log_file::write_line(std::string_view line) {
    if (fd_ < 0) {
      return;
    }
    std::string text;
    text.reserve(line.size() + 2);
    const bool after_open_line = line_open_;
    if (after_open_line) {
      text += '\n';
    }
    text += line;
    if (text.empty() || text.back() != '\n') {
      text += '\n';
    }
    if (size_ > 0 && size_ + text.size() > limit_) {
      start_anew();
      if (after_open_line && !line_open_) {
        text.erase(0, 1);
      }
    }
    std::size_t done = 0;
    while (done < text.size()) {
      auto n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    size_ += done;
    if (done > 0) {
      line_open_ = done < text.size();
    }
  }

}  // namespace logging
