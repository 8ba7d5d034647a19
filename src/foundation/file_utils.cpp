#include "foundation/file_utils.h"

#include "foundation/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace fs = std::filesystem;

namespace {

  // Keeps errno of the failure across the clean-up calls.
  class errno_keeper {
  public:
    errno_keeper(): saved_(errno) {}
    ~errno_keeper() { errno = saved_; }

  private:
    int saved_;
  };

  bool write_all(int fd, const std::string &contents) {
    const char *data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
      auto written = ::write(fd, data, left);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    return true;
  }

  // Flushes the directory entry of a rename; file systems that cannot sync a
  // directory (EINVAL) keep the entry in their own way.
  bool sync_directory(const fs::path &directory) {
    int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    errno_keeper keep;
    ::close(fd);
    return synced;
  }

  constexpr std::string_view temporary_infix = ".tmp.";

  std::string temporary_name_for(const fs::path &target) {
    static std::atomic<unsigned> counter {0};
    return target.string() + std::string(temporary_infix) + std::to_string(::getpid()) + "." +
           std::to_string(counter++);
  }

  bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // The process id in a name that temporary_name_for made from `file_name`; 0 for any other name.
  pid_t temporary_name_owner(std::string_view name, const std::string &file_name) {
    if (!name.starts_with(file_name) || !name.substr(file_name.size()).starts_with(temporary_infix)) {
      return 0;
    }
    name.remove_prefix(file_name.size() + temporary_infix.size());
    auto dot = name.find('.');
    if (dot == std::string_view::npos || !all_digits(name.substr(0, dot)) || !all_digits(name.substr(dot + 1))) {
      return 0;
    }
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + dot, pid);
    return error == std::errc {} && end == name.data() + dot ? pid : 0;
  }

  // No process has the id any more, or it is this process's own, which has
  // not saved yet: an earlier process had the same id.
  bool writer_is_gone(pid_t pid) {
    return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
  }

  // The file that a save must replace: the target of a symbolic link, so a
  // link the user placed keeps pointing at the saved contents.
  bool resolve_target(const fs::path &path, fs::path &target) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) {
      target = path;
      return true;
    }
    target = fs::weakly_canonical(path, ec);
    if (ec) {
      errno = ec.value();
      return false;
    }
    return true;
  }

}  // namespace

bool ensure_directory_exists(const std::string &path) {
  if (fs::status(path).type() != fs::file_type::not_found) {
    return true;
  }
  return fs::create_directories(path);
}

std::string parent_directory_of(const std::string &path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    return {};
  }
  return fs::path {path.substr(0, end + 1)}.parent_path().string();
}

static int save_replacing(const std::string &path, const std::string &contents, std::optional<mode_t> mode) {
  fs::path target;
  if (!resolve_target(path, target)) {
    return -1;
  }
  auto temporary = temporary_name_for(target);

  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode & 0777 : 0666);
  if (fd < 0) {
    return -1;
  }
  // A replaced file keeps its permissions and a new one gets the umask's,
  // unless the caller names the mode.
  struct stat old_file {};
  bool ok = true;
  if (mode) {
    ok = ::fchmod(fd, *mode) == 0;
  }
  else if (::stat(target.c_str(), &old_file) == 0) {
    ok = ::fchmod(fd, old_file.st_mode & 07777) == 0;
  }
  ok = ok && write_all(fd, contents) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    errno_keeper keep;
    ::unlink(temporary.c_str());
    return -1;
  }
  return sync_directory(target.parent_path()) ? 0 : -1;
}

std::unique_lock<std::mutex> lock_shared_file_rewrite() {
  static std::mutex rewrite;
  return std::unique_lock(rewrite);
}

int save_text_file(const std::string &path, const std::string &contents) {
  return save_replacing(path, contents, std::nullopt);
}

int save_text_file(const std::string &path, const std::string &contents, mode_t mode) {
  return save_replacing(path, contents, mode);
}

void remove_stale_temporary_files(const std::string &path) {
  fs::path target;
  if (!resolve_target(path, target)) {
    return;
  }
  auto directory = target.parent_path().empty() ? fs::path {"."} : target.parent_path();
  const auto file_name = target.filename().string();
  std::error_code ec;
  for (fs::directory_iterator entry {directory, ec}, end; !ec && entry != end; entry.increment(ec)) {
    auto pid = temporary_name_owner(entry->path().filename().string(), file_name);
    std::error_code kind;
    if (pid <= 0 || entry->symlink_status(kind).type() != fs::file_type::regular || !writer_is_gone(pid)) {
      continue;
    }
    std::error_code removal;
    if (fs::remove(entry->path(), removal)) {
      BOOST_LOG(info_log) << "Removed a stale temporary file " << logging::wrap_in_brackets(entry->path().string());
    }
    else if (removal) {
      BOOST_LOG(warning_log) << "Couldn't remove a stale temporary file "
                             << logging::wrap_in_brackets(entry->path().string()) << ": " << removal.message();
    }
  }
}

std::string load_text_file(const std::string &path) {
  return load_present_text_file(path).value_or(std::string {});
}

std::optional<std::string> load_present_text_file(const std::string &path) {
  if (!fs::exists(fs::status(path))) {
    BOOST_LOG(debug_log) << "Missing file: " << path;
    return std::nullopt;
  }
  return read_regular_file(path).text;
}

bool same_open_file(int fd, int other) {
  struct stat mine {}, theirs {};
  return ::fstat(fd, &mine) == 0 && ::fstat(other, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         mine.st_ino == theirs.st_ino;
}

file_read read_regular_file(const std::string &path) {
  file_read result;
  // Non-blocking, so that a FIFO put in the file's place cannot hold the
  // host; a terminal there never becomes its controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.missing = errno == ENOENT;
    result.failure = std::strerror(errno);
    return result;
  }
  struct stat status {};
  const bool examined = ::fstat(fd, &status) == 0;
  if (!examined || !S_ISREG(status.st_mode)) {
    result.failure = examined ? "not a regular file" : std::strerror(errno);
    ::close(fd);
    return result;
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const auto got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      result.failure = std::strerror(errno);
      ::close(fd);
      return result;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  result.text = std::move(text);
  return result;
}
