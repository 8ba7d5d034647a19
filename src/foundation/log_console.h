#pragma once
// The log's lines on the console (standard output), written by a thread of
// their own from a bounded backlog: a console that reads slowly (a terminal
// paused with Ctrl-S or over a slow link, a pipe into a slow reader) holds
// up neither the log file nor the host's exit, and never makes the host keep
// lines without end. Once the backlog is full, lines are left out until the
// console has written all it holds; one line then tells how many it missed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

  // Most bytes of lines waiting for the console.
  inline constexpr std::size_t console_backlog_limit = 256 * 1024;
  // Longest a flush of the log waits for a console that lags.
  inline constexpr std::chrono::milliseconds console_drain_limit {2000};

  class console_writer {
  public:
    // The line written once the console has caught up after `count` lines
    // were left out (with its line break).
    using left_out_line = std::function<std::string(std::uint64_t count)>;

    // Writes to `fd`, which it never closes.
    console_writer(int fd, left_out_line note, std::size_t backlog_limit = console_backlog_limit);
    // Never waits on the console: a write still blocked there is left to
    // finish on its own, and nothing is written after it.
    ~console_writer();
    console_writer(const console_writer &) = delete;
    console_writer &operator=(const console_writer &) = delete;

    // One line with its line break; never waits on the console.
    void write_line(std::string_view line);

    // Waits until the console has written every line taken so far, at most
    // `limit`; whether it did.
    bool drain(std::chrono::milliseconds limit);

  private:
    struct state;
    // The writing thread: takes the backlog whole and writes it out.
    static void write_out(const std::shared_ptr<state> &shared);

    std::shared_ptr<state> state_;
    std::thread writer_;
  };

}  // namespace logging
