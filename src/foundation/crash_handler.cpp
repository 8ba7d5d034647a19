#include "foundation/crash_handler.h"

#include "foundation/file_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>

namespace {
  std::atomic<int> crash_log_fd = -1;
  std::mutex crash_log_mutex;
  std::string crash_log_path;
  // Local time without the time-zone database, which is not safe to read in
  // a signal handler: the offset is taken when the handler is installed.
  long utc_offset_seconds = 0;

  // Appends into a fixed buffer; never allocates.
  struct line_buffer {
    char text[512];
    std::size_t size = 0;

    void put(const char *s) {
      while (*s && size < sizeof(text)) text[size++] = *s++;
    }
    void put_number(long value, int width) {
      char digits[24];
      int n = 0;
      bool negative = value < 0;
      unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
      do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
      } while (magnitude && n < 20);
      while (n < width) digits[n++] = '0';
      if (negative) put("-");
      while (n > 0 && size < sizeof(text)) text[size++] = digits[--n];
    }
  };

  // The host's line prefix "[YYYY-MM-DD HH:MM:SS.mmm]: Error: ".
  void put_line_prefix(line_buffer &line) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long local = static_cast<long long>(now.tv_sec) + utc_offset_seconds;
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long seconds_of_day = static_cast<long>(local - days * 86400);
    // Civil date from a day count since 1970-01-01.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
    long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
    long year = static_cast<long>(yoe + era * 400 + (month <= 2));

    line.put("[");
    line.put_number(year, 4);
    line.put("-");
    line.put_number(month, 2);
    line.put("-");
    line.put_number(day, 2);
    line.put(" ");
    line.put_number(seconds_of_day / 3600, 2);
    line.put(":");
    line.put_number(seconds_of_day / 60 % 60, 2);
    line.put(":");
    line.put_number(seconds_of_day % 60, 2);
    line.put(".");
    line.put_number(now.tv_nsec / 1000000, 3);
    line.put("]: Error: ");
  }

  void write_all(int fd, const line_buffer &line) {
    std::size_t done = 0;
    while (done < line.size) {
      auto n = ::write(fd, line.text + done, line.size - done);
      if (n <= 0) {
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Never waits on a FIFO named as the log whose reader has gone. Standard
  // output's own file is not opened again: the lines would be there twice.
  int open_crash_log(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && same_open_file(fd, STDOUT_FILENO)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  extern "C" void crash_handler(int signal_number) {
    line_buffer lines;
    put_line_prefix(lines);
    lines.put("SIGSEGV caught \xE2\x80\x94 veltrane crashed (signal ");
    lines.put_number(signal_number, 1);
    lines.put(")\n");
    put_line_prefix(lines);
    lines.put("This may be caused by GPU on vfio-pci (passthrough mode)\n");
    write_all(STDOUT_FILENO, lines);
    if (const int fd = crash_log_fd.load(); fd >= 0) {
      write_all(fd, lines);
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
}  // namespace

void install_crash_handler(const std::string &log_path) {
  if (!log_path.empty()) {
    std::lock_guard lock {crash_log_mutex};
    crash_log_path = log_path;
    crash_log_fd = open_crash_log(log_path);
  }
  std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  utc_offset_seconds = local.tm_gmtoff;

  struct sigaction action {};
  action.sa_handler = crash_handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
}

void reopen_crash_log() {
  std::lock_guard lock {crash_log_mutex};
  if (crash_log_fd < 0) {
    return;
  }
  const int fresh = open_crash_log(crash_log_path);
  if (fresh < 0) {
    return;
  }
  // In place, so that a crash at any moment writes to one file or the other.
  ::dup3(fresh, crash_log_fd, O_CLOEXEC);
  ::close(fresh);
}
