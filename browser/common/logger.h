#pragma once
// The process logger: one line per call on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ".

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

  void log_line(std::string_view message);
  // Logs the message and ends the process with status 1.
  [[noreturn]] void log_fatal(std::string_view message);
  // Written as given, without the date prefix.
  void write_unprefixed(std::string_view message);

  // Tests read what would have been logged; an empty sink restores standard error.
  using log_sink = std::function<void(const std::string &line)>;
  void set_log_sink(log_sink sink);

  // "YYYY/MM/DD HH:MM:SS " of the current local time.
  std::string log_prefix();

}  // namespace quillmere
