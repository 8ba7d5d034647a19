#pragma once
// Which step of start-up (or shutdown) the host is in and since when; the
// readiness route reports it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace startup_stages {
  inline constexpr int starting = 0;
  inline constexpr int applications = 1;
  inline constexpr int platform = 2;
  inline constexpr int input = 3;
  inline constexpr int encoders = 4;
  inline constexpr int virtual_machines = 5;
  inline constexpr int services = 6;
  inline constexpr int complete = 7;
  inline constexpr int stopping = 8;
}  // namespace startup_stages

struct startup_stage_snapshot_t {
  int stage;
  std::int64_t elapsed_ms;
  bool taking_longer_than_expected;
  // From process start to the entry into "complete", once start-up got there.
  std::optional<std::int64_t> took_ms {};
};

// "unknown" for numbers outside the table.
std::string_view startup_stage_name(int stage);

void set_startup_stage(int stage, std::chrono::steady_clock::time_point since);

startup_stage_snapshot_t startup_stage_snapshot(std::chrono::steady_clock::time_point now);
