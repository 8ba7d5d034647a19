#pragma once
// Process-wide logging: six severity loggers feeding one asynchronous sink
// that writes every record as one line to the log file and standard output.
// Its queue is bounded (log_record_queue.h), and standard output, like a log
// that is no regular file, takes lines only while it keeps up
// (log_backlog_writer.h): neither a flood of records nor a slow reader makes
// the host hold lines without end or wait at its exit.
//
//   BOOST_LOG(info_log) << "Listening on port " << logging::wrap_in_brackets(port);

#include <boost/log/common.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace logging {

  using severity_logger = boost::log::sources::severity_logger_mt<int>;

  extern severity_logger verbose_log;  // 0
  extern severity_logger debug_log;    // 1
  extern severity_logger info_log;     // 2
  extern severity_logger warning_log;  // 3
  extern severity_logger error_log;    // 4
  extern severity_logger fatal_log;    // 5

  // Label written in front of a message of the given level ("" outside 0..5).
  std::string_view level_label(int level);

  // One formatted line, without the line break: "[date time.mmm]: Label: text".
  std::string format_line(int level, std::string_view message);

  std::string wrap_in_brackets(std::string_view text);
  std::wstring wrap_in_brackets(std::wstring_view text);

  // Longest text a peer sent (a client, a browser, a guest, any caller of a
  // port) that goes into a log line whole.
  inline constexpr std::size_t peer_text_limit = 128;
  // Such a text for a log line: past the limit cut at a character boundary
  // and marked with its length, so that no peer can fill the log; control
  // bytes shown as \xHH, so that none can start a line of its own.
  std::string clip_peer_text(std::string_view text);
  // The same for a text of which only the start is at hand (a reader kept
  // no more of it); `whole_size` is the length of all of it.
  std::string clip_peer_text(std::string_view start, std::size_t whole_size);

  class deinit_t {
  public:
    deinit_t() = default;
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
    ~deinit_t();
  };

  // Starts the sink (replacing any earlier one). The log file is emptied and
  // bounded (see log_file.h); an empty path means standard output only, and
  // so does standard output's own file, given once. An unopenable log file
  // is not an error: a warning names it and why, and standard output still
  // gets every line.
  [[nodiscard]] std::unique_ptr<deinit_t> configure_logging(int min_level, const std::string &log_file);

  // Drains the queue, then removes and releases the sink (waiting for
  // standard output as flush_sink does).
  void stop_logging();
  // One line in the host's line format into the log file only (nothing when
  // logging has no file): for what standard output already showed before
  // the file was opened.
  void log_to_file_only(int level, std::string_view message);

  // Blocks until every queued record is in the log file, and until standard
  // output (and a log that is no regular file) has taken its lines or
  // log_drain_limit has passed.
  void flush_sink();
  // The same for at most `limit`, for a forced exit: whether it is done.
  bool flush_sink_within(std::chrono::milliseconds limit);

  // FFmpeg logs through its callback into the same loggers; it is silent
  // unless the minimum level is verbose.
  void setup_av_logging(int min_level);
  void forward_ffmpeg_log(void *context, int level, const char *format, va_list args);

  // The display-device library logs through its own logger; this sets its
  // level (clamped to 0..5) and forwards every message into these loggers.
  void setup_libdisplaydevice_logging(int min_level);

  void print_usage(const char *program_name);

  template <class T>
  class min_max_avg_periodic_logger {
  public:
    min_max_avg_periodic_logger(severity_logger &severity, std::string name, std::string unit,
                                std::chrono::seconds interval, bool enabled = true):
        severity_(severity), name_(std::move(name)), unit_(std::move(unit)), interval_(interval), enabled_(enabled) {}

    void collect_and_log(T sample) {
      if (!enabled_) {
        return;
      }
      auto now = std::chrono::steady_clock::now();
      if (count_ > 0 && period_start_ + interval_ < now) {
        report();
        period_start_ = now;
        count_ = 0;
        sum_ = T {};
      }
      if (count_ == 0) {
        period_start_ = now;
        min_ = max_ = sample;
      }
      ++count_;
      sum_ += sample;
      if (sample < min_) min_ = sample;
      if (sample > max_) max_ = sample;
    }

    bool enabled() const { return enabled_; }

  private:
    void report();

    severity_logger &severity_;
    std::string name_;
    std::string unit_;
    std::chrono::seconds interval_;
    bool enabled_;
    std::chrono::steady_clock::time_point period_start_ {};
    T min_ {}, max_ {}, sum_ {};
    long long count_ = 0;
  };

  // Formats name + " (min/max/avg): " + a/b/c with two decimals each.
  std::string format_min_max_avg(std::string_view name, std::string_view unit, double min, double max, double avg);

  template <class T>
  void min_max_avg_periodic_logger<T>::report() {
    BOOST_LOG(severity_) << format_min_max_avg(name_, unit_, static_cast<double>(min_), static_cast<double>(max_),
                                               static_cast<double>(sum_) / static_cast<double>(count_));
  }

}  // namespace logging

using logging::debug_log;
using logging::error_log;
using logging::fatal_log;
using logging::info_log;
using logging::verbose_log;
using logging::warning_log;

