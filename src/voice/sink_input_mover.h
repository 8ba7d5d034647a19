#pragma once
// Moves the host's playback streams onto the sink that is streamed to the
// client, once that sink is the default, and never streams that already
// play there or into the companion's own sinks.

#include <cstdint>
#include <string>

namespace sonobus {

  struct MoveResult {
    bool ok = false;  // the sinks were listed and the target is among them
    bool inputs_listed = false;
    std::int32_t candidates = 0;  // streams not on an excluded sink
    std::int32_t moved = 0;
  };

  // Increments move_generation and starts a mover thread for the target:
  // up to 120 rounds, 250 ms apart, until one round moved a stream or a
  // later increment cancels it.
  void schedule_move_sink_inputs(const std::string &target);

  // One round; stops early when move_generation moves past `generation`.
  MoveResult move_sink_inputs(const std::string &target, std::uint64_t generation);

}  // namespace sonobus
