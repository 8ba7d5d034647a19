#pragma once
// Calendar times as the gateway writes them: RFC 3339 with the local zone's
// offset ("Z" for UTC). The zero time (year 1) stands for "never set".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

  using wall_clock = std::chrono::system_clock;
  using wall_time = wall_clock::time_point;
  // Empty is the zero time, 0001-01-01T00:00:00Z.
  using moment = std::optional<wall_time>;

  // Whole seconds: "2006-01-02T15:04:05+07:00".
  std::string rfc3339(wall_time t);
  // With the fraction digits it needs, up to nine; the zero time for empty.
  std::string rfc3339_nano(const moment &t);
  // Both forms, any offset; the zero time gives an empty moment.
  std::optional<moment> parse_rfc3339(std::string_view text);

  // Go-style duration text ("1h0m0s", "1m30s", "250ms") for log lines.
  std::string duration_text(std::chrono::nanoseconds d);

}  // namespace quillmere
