#pragma once
// The log's lines to what may read them slowly (the console; a log that is
// no regular file, such as a FIFO a collector reads or a terminal), written
// by a thread of their own from a bounded backlog: a reader that is slow or
// paused (a terminal paused with Ctrl-S or on a slow link, a pipe into a
// slow reader, a collector that hangs) holds up neither the rest of the log
// nor the host's exit, and never makes the host keep lines without end.
// Once the backlog is full, lines are left out until the reader has taken
// all it holds; one line then tells how many it missed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

  // Most bytes of lines waiting for one reader.
  inline constexpr std::size_t log_backlog_limit = 256 * 1024;
  // Longest a flush of the log waits for readers that lag.
  inline constexpr std::chrono::milliseconds log_drain_limit {2000};

  class backlog_writer {
  public:
    // The line written once the reader has caught up after `count` lines
    // were left out (with its line break).
    using left_out_line = std::function<std::string(std::uint64_t count)>;

    // Writes to `fd`; closes it once done only where it `owns` it.
    backlog_writer(int fd, left_out_line note, std::size_t backlog_limit = log_backlog_limit, bool owns = false);
    // Never waits on the reader: a write still blocked there is left to
    // finish on its own, and nothing is written after it.
    ~backlog_writer();
    backlog_writer(const backlog_writer &) = delete;
    backlog_writer &operator=(const backlog_writer &) = delete;

    // One line with its line break; never waits on the reader. Left out,
    // it counts as `lines` lines: a note of lines missing counts as those.
    void write_line(std::string_view line, std::uint64_t lines = 1);

    // Waits until every line taken so far is written, at most until
    // `deadline`; whether they are.
    bool drain(std::chrono::steady_clock::time_point deadline);

  private:
    struct state;
    // The writing thread: takes the backlog whole and writes it out.
    static void write_out(const std::shared_ptr<state> &shared);

    std::shared_ptr<state> state_;
    std::thread writer_;
  };

}  // namespace logging
