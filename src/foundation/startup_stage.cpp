#include "foundation/startup_stage.h"

#include <array>
#include <mutex>

namespace {
  struct startup_stage_record {
    std::mutex mutex;
    int stage = startup_stages::starting;
    // Stage 0 counts from process start.
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point since = started;
    std::optional<std::chrono::steady_clock::time_point> completed;
  };

  startup_stage_record startup_stage;

  constexpr std::array<std::string_view, 9> stage_names {
    "starting", "applications", "platform", "input", "encoders", "virtual_machines", "services", "complete", "stopping",
  };

  constexpr auto slow_stage = std::chrono::seconds {30};
}  // namespace

std::string_view startup_stage_name(int stage) {
  if (stage < 0 || stage >= static_cast<int>(stage_names.size())) {
    return "unknown";
  }
  return stage_names[stage];
}

void set_startup_stage(int stage, std::chrono::steady_clock::time_point since) {
  std::lock_guard lock {startup_stage.mutex};
  startup_stage.stage = stage;
  startup_stage.since = since;
  if (stage == startup_stages::complete) {
    startup_stage.completed = since;
  }
}

startup_stage_snapshot_t startup_stage_snapshot(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock {startup_stage.mutex};
  std::optional<std::int64_t> took_ms;
  if (startup_stage.completed) {
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*startup_stage.completed - startup_stage.started).count();
  }
  auto elapsed = now - startup_stage.since;
  if (elapsed < std::chrono::milliseconds {1}) {
    return {startup_stage.stage, 0, false, took_ms};
  }
  bool finished = startup_stage.stage == startup_stages::complete || startup_stage.stage == startup_stages::stopping;
  return {
    startup_stage.stage,
    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
    !finished && elapsed >= slow_stage,
    took_ms,
  };
}
