#pragma once
// The library's own logger, so it can be used without the host's logging.
// Without a callback it writes its own lines to standard output; the host
// installs a callback that forwards every message into its log.
//
//   DD_LOG(warning) << "EDID checksum verification failed.";

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

namespace display_device {

  class Logger {
  public:
    enum class LogLevel : std::int32_t {
      verbose,
      debug,
      info,
      warning,
      error,
      fatal
    };

    using Callback = std::function<void(LogLevel, const std::string &)>;

    static Logger &instance();

    void changeLevel(LogLevel level);
    bool isLevelEnabled(LogLevel level) const;

    // An empty callback returns the logger to its own output.
    void installCallback(Callback callback);

    void emit(LogLevel level, const std::string &message);

  private:
    Logger() = default;

    // Set during start-up, before other threads use the library, hence no lock.
    LogLevel minimum_level_ {LogLevel::info};
    Callback callback_;
  };

  // Collects one message and hands it to the logger when destroyed.
  class LogWriter {
  public:
    explicit LogWriter(Logger::LogLevel level);
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;
    virtual ~LogWriter();

    template <class T>
    LogWriter &operator<<(const T &value) {
      stream_ << value;
      return *this;
    }

  private:
    Logger::LogLevel level_;
    std::ostringstream stream_;
  };

}  // namespace display_device

// Builds no message when its level is disabled.
#define DD_LOG(level)                                                                                              \
  if (!::display_device::Logger::instance().isLevelEnabled(::display_device::Logger::LogLevel::level)) {           \
  }                                                                                                                \
  else                                                                                                             \
    ::display_device::LogWriter(::display_device::Logger::LogLevel::level)
