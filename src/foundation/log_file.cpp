#include "foundation/log_file.h"

#include "foundation/crash_handler.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace logging {

  namespace {
    // Appending: the crash handler writes through a descriptor of its own,
    // and a line written meanwhile must land after its lines, not over them.
    // Without truncating: only a regular file is emptied, never a device.
    // Without waiting: a FIFO, a terminal or a serial line never holds up
    // the host at the open, nor becomes its controlling terminal.
    int open_log(const std::string &path) {
      constexpr int flags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0666);
      if (fd >= 0 || errno != ENXIO) {
        return fd;
      }
      // A FIFO whose reader is not there yet: held open for reading too, it
      // keeps what fits in it for the reader that comes.
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
        errno = ENXIO;
        return -1;
      }
      return ::open(path.c_str(), O_RDWR | flags);
    }

    // A new file made by this very open. Whatever stood at the name is
    // removed first, and whatever takes its place meanwhile (a FIFO, a
    // symbolic link, a device) is neither opened, followed nor waited on.
    int create_new_file(const std::string &path) {
      ::unlink(path.c_str());
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    }

    // A name beside the log that no listing of "veltrane.log*" shows, for
    // a file of a turnover before it takes its place.
    std::string hidden_beside(const std::string &path, std::string_view suffix) {
      const auto slash = path.rfind('/');
      const auto name_start = slash == std::string::npos ? 0 : slash + 1;
      return path.substr(0, name_start) + "." + path.substr(name_start) + std::string(suffix);
    }

    // The name a regular file at `path` turns over by: `path` itself, or the
    // file a symbolic link there names, so that the link stays as it is;
    // empty where that file has no name.
    std::string own_name_of(const std::string &path) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return path;
      }
      char resolved[PATH_MAX];
      return ::realpath(path.c_str(), resolved) ? std::string {resolved} : std::string {};
    }

    // An open that failed for want of descriptors, memory or room: no new
    // file could be made under another name either.
    bool out_of_resources(int error) {
      return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC || error == EDQUOT;
    }

    // A refusal of the folder the log lies in, not of the name "<file>.1".
    bool refused_by_the_folder(int error) {
      return error == EACCES || error == EPERM || error == EROFS || error == ENOSPC || error == EDQUOT;
    }

    // The full file at `file` moves to `older` so that `put_new_file` can
    // give `file` a new one; it moves back when that fails. A file removed
    // by hand has nothing to move. 0, or why the new file is not in place.
    template <class PutNewFile>
    int move_aside_for(const std::string &file, const std::string &older, PutNewFile put_new_file) {
      const bool moved = ::rename(file.c_str(), older.c_str()) == 0;
      if (!moved && errno != ENOENT) {
        return errno;
      }
      if (put_new_file()) {
        return 0;
      }
      const int error = errno;
      if (moved) {
        ::rename(older.c_str(), file.c_str());
      }
      return error;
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

  std::string dropped_lines_line(std::uint64_t count) {
    return format_line(3, wrap_in_brackets(std::to_string(count)) +
                            " log lines were dropped here: they came faster than the log file took them");
  }

  log_file::log_file(std::string path, std::uint64_t limit): path_(std::move(path)), limit_(limit) {
    fd_ = open_log(path_);
    if (fd_ < 0) {
      open_error_ = errno;
      return;
    }
    if (same_open_file(fd_, STDOUT_FILENO)) {
      ::close(std::exchange(fd_, -1));
      return;
    }
    take_what_was_opened();
  }

  void log_file::take_what_was_opened() {
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
      backlog_ = std::make_unique<backlog_writer>(
        std::exchange(fd_, -1), [](std::uint64_t count) { return dropped_lines_line(count) + '\n'; },
        log_backlog_limit, true);
      return;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // What standard error was redirected to: its lines go on after what it holds.
    if (same_open_file(fd_, STDERR_FILENO)) {
      return;
    }
    if (::ftruncate(fd_, 0) != 0) {
      size_ = static_cast<std::uint64_t>(status.st_size);
    }
    file_path_ = own_name_of(path_);
    older_path_ = (file_path_.empty() ? path_ : file_path_) + ".1";
    if (file_path_.empty()) {
      return;
    }
    fresh_path_ = hidden_beside(file_path_, ".new");
    older_link_ = hidden_beside(file_path_, ".old");
    for (const auto &left_over : {older_path_, fresh_path_, older_link_}) {
      ::unlink(left_over.c_str());
    }
  }

  log_file::~log_file() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  std::optional<std::string> log_file::take_console_warning() {
    return std::exchange(console_warning_, std::nullopt);
  }

  bool log_file::turn_over(std::string_view first_text) {
    const auto result = new_file_for(first_text);
    if (result.lost != 0) {
      note_lost(result.lost);
    }
    else {
      lost_warning_.clear();
    }
    if (result.fresh < 0) {
      return false;
    }
    ::close(fd_);
    fd_ = result.fresh;
    size_ = result.written;
    line_open_ = result.written > 0 && result.written < first_text.size();
    reopen_crash_log();
    return true;
  }

  log_file::turnover log_file::new_file_for(std::string_view first_text) {
    if (file_path_.empty()) {
      return {-1, 0, ENOENT};
    }
    int fresh = create_new_file(fresh_path_);
    if (fresh >= 0) {
      const auto written = write_all(fresh, first_text);
      auto placed = put_fresh_file_in_place(fresh);
      if (placed.fresh < 0) {
        ::close(fresh);
        ::unlink(fresh_path_.c_str());
      }
      placed.written = written;
      return placed;
    }
    if (out_of_resources(errno)) {
      return {-1, 0, errno};
    }
    // No new file could be made beside the log (its hidden name taken by a
    // directory, say): the full file moves aside and a new one is made
    // under the log's name; where that fails too, the full file keeps it.
    const int lost = move_aside_for(file_path_, older_path_, [&] { return (fresh = create_new_file(file_path_)) >= 0; });
    if (lost != 0) {
      return {-1, 0, lost};
    }
    return {fresh, write_all(fresh, first_text), 0};
  }

  log_file::turnover log_file::put_fresh_file_in_place(int fresh) {
    ::unlink(older_link_.c_str());
    if (::link(file_path_.c_str(), older_link_.c_str()) == 0) {
      // The full file gets its second name first, then the new one takes
      // the log's name over it: no moment without the log, none with it
      // empty.
      if (::rename(fresh_path_.c_str(), file_path_.c_str()) != 0) {
        const int error = errno;
        ::unlink(older_link_.c_str());
        return {-1, 0, error};
      }
      if (::rename(older_link_.c_str(), older_path_.c_str()) != 0) {
        // "<file>.1" taken by a directory, say: the new file is in place,
        // the full one goes.
        const int error = errno;
        ::unlink(older_link_.c_str());
        return {fresh, 0, error};
      }
      return {fresh};
    }
    // No second name: a file system without hard links (exFAT, FAT, some
    // network and FUSE mounts), the hidden name taken by a directory, or a
    // log removed by hand. The full file moves to "<file>.1" first, so the
    // log is missing for a moment but keeps its lines, and a removed log is
    // back under its name.
    const int lost = move_aside_for(file_path_, older_path_,
                                    [&] { return ::rename(fresh_path_.c_str(), file_path_.c_str()) == 0; });
    return {lost == 0 ? fresh : -1, 0, lost};
  }

  void log_file::note_lost(int error) {
    auto reason = std::generic_category().message(error);
    if (refused_by_the_folder(error)) {
      reason = "the folder " + wrap_in_brackets(std::filesystem::path(older_path_).parent_path().string()) + ": " + reason;
    }
    const bool told = !lost_warning_.empty();
    lost_warning_ = "The log could not keep its full file as " + wrap_in_brackets(older_path_) + ": " + reason +
                    ". Until it can, the lines of each full log are lost";
    if (!told) {
      console_warning_ = lost_warning_;
    }
  }

  void log_file::append(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    if (line_open_) {
      out += '\n';
    }
    out += text;
    const auto done = write_all(fd_, out);
    size_ += done;
    if (done > 0) {
      line_open_ = done < out.size();
    }
  }

  bool log_file::drain(std::chrono::steady_clock::time_point deadline) {
    return !backlog_ || backlog_->drain(deadline);
  }

  void log_file::write_line(std::string_view line, std::uint64_t lines) {
    if (!is_open()) {
      return;
    }
    std::string text {line};
    if (text.empty() || text.back() != '\n') {
      text += '\n';
    }
    if (backlog_) {
      backlog_->write_line(text, lines);
      return;
    }
    if (!bounded() || size_ == 0 || size_ + text.size() + (line_open_ ? 1 : 0) <= limit_) {
      append(text);
      return;
    }
    // A new file starts on a line of its own.
    if (!turn_over(text)) {
      // Better the file emptied under its own name than lines nobody finds.
      if (::ftruncate(fd_, 0) == 0) {
        size_ = 0;
        line_open_ = false;
      }
      append(text);
    }
    // Said in the file the full one's lines were lost from, each time.
    if (!lost_warning_.empty()) {
      append(format_line(3, lost_warning_) + '\n');
    }
  }

}  // namespace logging
