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

    // A name beside the log that no listing of "veltrane.log*" shows, for
    // a file of a turnover before it takes its place.
    std::string hidden_beside(const std::string &path, std::string_view suffix) {
      const auto slash = path.rfind('/');
      const auto name_start = slash == std::string::npos ? 0 : slash + 1;
      return path.substr(0, name_start) + "." + path.substr(name_start) + std::string(suffix);
    }

    // An open that failed for want of descriptors, memory or room: no new
    // file could be made under another name either.
    bool out_of_resources(int error) {
      return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC || error == EDQUOT;
    }

    // The full file at `path` moves to `older` so that `put_new_file` can
    // give `path` a new one; it moves back when that fails.
    template <class PutNewFile>
    bool move_aside_for(const std::string &path, const std::string &older, PutNewFile put_new_file) {
      const bool moved = ::rename(path.c_str(), older.c_str()) == 0;
      if (put_new_file()) {
        return true;
      }
      if (moved) {
        ::rename(older.c_str(), path.c_str());
      }
      return false;
    }

    // The bytes of `text` that went out before the disk refused more.
    std::size_t write_all(int fd, std::string_view text) {
      std::size_t done = 0;
      while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      return done;
    }
  }  // namespace

  log_file::log_file(std::string path, std::uint64_t limit):
      path_(std::move(path)), limit_(limit), older_path_(path_ + ".1"), fresh_path_(hidden_beside(path_, ".new")),
      older_link_(hidden_beside(path_, ".old")) {
    fd_ = open_for_appending(path_);
    if (fd_ >= 0) {
      for (const auto &left_over : {older_path_, fresh_path_, older_link_}) {
        ::unlink(left_over.c_str());
      }
    }
  }

  log_file::~log_file() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool log_file::turn_over(std::string_view first_text) {
    std::size_t done = 0;
    int fresh = open_for_appending(fresh_path_);
    if (fresh < 0 && out_of_resources(errno)) {
      return false;
    }
    if (fresh >= 0) {
      done = write_all(fresh, first_text);
      if (!put_fresh_file_in_place()) {
        ::close(fresh);
        ::unlink(fresh_path_.c_str());
        fresh = -1;
      }
    }
    if (fresh < 0) {
      // No new file could be made beside the log (its hidden name taken by
      // a directory, say): the full file moves aside and a new one is
      // opened under the log's name; where that fails too, the full file
      // keeps the log's name.
      if (!move_aside_for(path_, older_path_, [&] { return (fresh = open_for_appending(path_)) >= 0; })) {
        return false;
      }
      done = write_all(fresh, first_text);
    }
    ::close(fd_);
    fd_ = fresh;
    size_ = done;
    line_open_ = done > 0 && done < first_text.size();
    reopen_crash_log();
    return true;
  }

  bool log_file::put_fresh_file_in_place() {
    ::unlink(older_link_.c_str());
    if (::link(path_.c_str(), older_link_.c_str()) == 0) {
      // The full file gets its second name first, then the new one takes
      // the log's name over it: no moment without the log, none with it
      // empty.
      if (::rename(fresh_path_.c_str(), path_.c_str()) != 0) {
        ::unlink(older_link_.c_str());
        return false;
      }
      if (::rename(older_link_.c_str(), older_path_.c_str()) != 0) {
        ::unlink(older_link_.c_str());
      }
      return true;
    }
    // No second name: a file system without hard links (exFAT, FAT, some
    // network and FUSE mounts), the hidden name taken by a directory, or a
    // log removed by hand. The full file moves to "<path>.1" first, so the
    // log is missing for a moment but keeps its lines, and a removed log is
    // back under its name.
    return move_aside_for(path_, older_path_, [&] { return ::rename(fresh_path_.c_str(), path_.c_str()) == 0; });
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
      // A new file starts on a line of its own.
      const std::string_view own_line = std::string_view(text).substr(after_open_line ? 1 : 0);
      if (turn_over(own_line)) {
        return;
      }
      // Better the file emptied under its own name than lines nobody finds.
      if (::ftruncate(fd_, 0) == 0) {
        size_ = 0;
        line_open_ = false;
        text.erase(0, after_open_line ? 1 : 0);
      }
    }
    const auto done = write_all(fd_, text);
    size_ += done;
    if (done > 0) {
      line_open_ = done < text.size();
    }
  }

}  // namespace logging
