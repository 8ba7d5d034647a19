#include "browser/gateway_output.h"

#include "foundation/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace browser {

  namespace {
    using namespace std::chrono_literals;

    // Short, so that the reader notices the host stopping it.
    constexpr int poll_spacing_ms = 100;
    constexpr auto line_window = 1s;
    constexpr std::size_t read_size = 65536;

    // The gateway begins each of its lines with its local time,
    // "YYYY/MM/DD HH:MM:SS "; the host's line has a time of its own.
    std::size_t time_stamp_length(std::string_view line) {
      static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
      if (line.size() < shape.size()) {
        return 0;
      }
      for (std::size_t at = 0; at < shape.size(); ++at) {
        const bool digit = line[at] >= '0' && line[at] <= '9';
        if (shape[at] == 'd' ? !digit : line[at] != shape[at]) {
          return 0;
        }
      }
      return shape.size();
    }
  }  // namespace

  gateway_output::gateway_output() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::system_category(), "gateway output pipe");
    }
    read_end_ = ends[0];
    child_end_ = ends[1];
    // Only the host's end: the gateway's writes wait for room as on a terminal.
    ::fcntl(read_end_, F_SETFL, ::fcntl(read_end_, F_GETFL) | O_NONBLOCK);
  }

  gateway_output::~gateway_output() {
    stopping_.store(true);
    if (reader_.joinable()) {
      reader_.join();
    }
    if (child_end_ >= 0) {
      ::close(child_end_);
    }
    ::close(read_end_);
  }

  void gateway_output::start() {
    ::close(child_end_);
    child_end_ = -1;
    reader_ = std::thread(&gateway_output::read_lines, this);
  }

  std::string gateway_output::last_line(std::chrono::milliseconds limit) {
    std::unique_lock lock {mutex_};
    ended_signal_.wait_for(lock, limit, [this] { return ended_; });
    return last_line_;
  }

  void gateway_output::read_lines() {
    std::vector<char> buffer(read_size);
    start_window(clock::now());
    while (!stopping_.load()) {
      pollfd entry {read_end_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, poll_spacing_ms);
      if (const auto now = clock::now(); now - window_start_ >= line_window) {
        start_window(now);
      }
      if (ready <= 0) {
        continue;  // nothing yet, or a signal
      }
      const auto got = ::read(read_end_, buffer.data(), buffer.size());
      if (got > 0) {
        take({buffer.data(), static_cast<std::size_t>(got)});
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      break;  // the end of the pipe: the gateway has ended
    }
    // A last line without its line break still counts.
    finish_line();
    start_window(clock::now());
    {
      std::lock_guard lock {mutex_};
      ended_ = true;
    }
    ended_signal_.notify_all();
  }

  void gateway_output::take(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto end = bytes.find('\n');
      const auto piece = bytes.substr(0, end);
      if (line_.size() < gateway_line_keep) {
        line_.append(piece.substr(0, gateway_line_keep - line_.size()));
      }
      line_size_ += piece.size();
      if (end == std::string_view::npos) {
        return;
      }
      finish_line();
      bytes.remove_prefix(end + 1);
    }
  }

  void gateway_output::finish_line() {
    if (line_size_ == 0) {
      return;
    }
    const auto stamp = time_stamp_length(line_);
    auto text = logging::clip_peer_text(std::string_view {line_}.substr(stamp), line_size_ - stamp);
    line_.clear();
    line_size_ = 0;
    if (window_lines_ < gateway_lines_per_second) {
      ++window_lines_;
      BOOST_LOG(info_log) << "Browser helper: " << text;
    }
    else {
      ++dropped_;
    }
    std::lock_guard lock {mutex_};
    last_line_ = std::move(text);
  }

  // Lines past the bound of the window that ends are told as a count.
  void gateway_output::start_window(clock::time_point now) {
    if (dropped_ > 0) {
      BOOST_LOG(warning_log) << "Browser helper: [" << dropped_ << "] more lines not logged, at most "
                             << gateway_lines_per_second << " a second are";
    }
    dropped_ = 0;
    window_lines_ = 0;
    window_start_ = now;
  }

}  // namespace browser
