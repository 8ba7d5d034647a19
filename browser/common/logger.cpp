/*
 * Builds complete lines and passes them to emit(), which holds one mutex while it writes, so lines
 * from different threads do not mix. The same mutex guards replacing the sink.
 */
#include "common/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quillmere {

  namespace {
    // Made on first use, so logging also works while other files' static objects are being built.
    std::mutex &logger_mutex() {
      static std::mutex mutex;
      return mutex;
    }

    log_sink &current_sink() {
      static log_sink sink;
      return sink;
    }

    void emit(const std::string &line) {
      std::lock_guard lock(logger_mutex());
      if (current_sink()) {
        // The sink runs with the mutex held, so it must not log or replace the sink itself.
        current_sink()(line);
        return;
      }
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }  // namespace

  std::string log_prefix() {
    auto now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S ", &local);
    return text;
  }

  void log_line(std::string_view message) {
    auto line = log_prefix();
    line += message;
    if (line.empty() || line.back() != '\n') {
      line += '\n';
    }
    emit(line);
  }

  void log_fatal(std::string_view message) {
    log_line(message);
    std::exit(1);
  }

  void write_unprefixed(std::string_view message) {
    std::string line(message);
    if (line.empty() || line.back() != '\n') {
      line += '\n';
    }
    emit(line);
  }

  void set_log_sink(log_sink sink) {
    std::lock_guard lock(logger_mutex());
    current_sink() = std::move(sink);
  }

}  // namespace quillmere
