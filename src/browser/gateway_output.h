#pragma once
// The gateway's standard error, read on a pipe: each line the gateway
// writes becomes a line of the host's log ("Browser helper: " and the line
// without the gateway's own time stamp), clipped like any text from outside.
// At most `gateway_lines_per_second` lines a second reach the log; the rest
// are counted. The last line is kept, so that the status can say why the
// gateway ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace browser {

  inline constexpr std::size_t gateway_lines_per_second = 50;
  // Bytes of one line held until its end comes; of a longer line the rest
  // is only counted.
  inline constexpr std::size_t gateway_line_keep = 1024;

  class gateway_output {
  public:
    // Makes the pipe; raises std::system_error when it cannot.
    gateway_output();
    // Stops reading; what the pipe still holds is not logged.
    ~gateway_output();
    gateway_output(const gateway_output &) = delete;
    gateway_output &operator=(const gateway_output &) = delete;

    // The pipe's end that the gateway gets as its standard error.
    int child_end() const { return child_end_; }

    // Once the gateway has been started: closes the host's copy of its end,
    // so that the pipe ends with the gateway, and starts reading.
    void start();

    // Waits at most `limit` for the pipe's end (every line read), then
    // answers the last line as logged; empty when the gateway wrote none.
    std::string last_line(std::chrono::milliseconds limit);

  private:
    using clock = std::chrono::steady_clock;

    void read_lines();
    void take(std::string_view bytes);
    void finish_line();
    void start_window(clock::time_point now);

    int read_end_ = -1;
    int child_end_ = -1;
    std::atomic<bool> stopping_ {false};
    std::thread reader_;

    // The reader thread's own.
    std::string line_;
    std::size_t line_size_ = 0;
    clock::time_point window_start_ {};
    std::size_t window_lines_ = 0;
    std::size_t dropped_ = 0;

    std::mutex mutex_;
    std::condition_variable ended_signal_;
    bool ended_ = false;
    std::string last_line_;
  };

}  // namespace browser
