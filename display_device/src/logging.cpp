#include "display_device/logging.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

namespace display_device {

  namespace {

    std::mutex output_mutex;

    std::string_view label(Logger::LogLevel level) {
      static constexpr std::array<std::string_view, 6> labels {
        "VERBOSE: ", "DEBUG:   ", "INFO:    ", "WARNING: ", "ERROR:   ", "FATAL:   "
      };
      const auto index = static_cast<std::size_t>(level);
      return index < labels.size() ? labels[index] : std::string_view {};
    }

    // "[date time.mmm] LABEL:   message"; the label is 9 characters wide.
    std::string format_line(Logger::LogLevel level, const std::string &message) {
      const auto now = std::chrono::system_clock::now();
      const auto seconds = std::chrono::system_clock::to_time_t(now);
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      std::tm local {};
      localtime_r(&seconds, &local);
      char stamp[64];
      auto length = std::strftime(stamp, sizeof(stamp), "[%Y-%m-%d %H:%M:%S.", &local);
      std::snprintf(stamp + length, sizeof(stamp) - length, "%03d] ", static_cast<int>(millis));

      std::string line {stamp};
      line += label(level);
      line += message;
      return line;
    }

  }  // namespace

  Logger &Logger::instance() {
    static Logger logger;
    return logger;
  }

  void Logger::changeLevel(LogLevel level) {
    minimum_level_ = level;
  }

  bool Logger::isLevelEnabled(LogLevel level) const {
    return level >= minimum_level_;
  }

  void Logger::installCallback(Callback callback) {
    callback_ = std::move(callback);
  }

  void Logger::emit(LogLevel level, const std::string &message) {
    if (!isLevelEnabled(level)) {
      return;
    }
    if (callback_) {
      callback_(level, message);
      return;
    }
    const auto line = format_line(level, message);
    std::lock_guard lock {output_mutex};
    std::cout << line << '\n' << std::flush;
  }

  LogWriter::LogWriter(Logger::LogLevel level):
      level_(level) {}

  LogWriter::~LogWriter() {
    Logger::instance().emit(level_, stream_.str());
  }

}  // namespace display_device
