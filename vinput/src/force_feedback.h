#pragma once
// Force-feedback effects as a uinput pad keeps them, and their mix into two
// motor levels.

#include <linux/input.h>

#include <chrono>
#include <cstdint>
#include <map>

namespace vinput {

using ff_clock = std::chrono::steady_clock;

struct MotorLevels {
  std::int64_t weak = 0;
  std::int64_t strong = 0;
  bool operator==(const MotorLevels &) const = default;
};

struct RumbleEnvelope {
  std::uint16_t attack_length = 0;
  std::uint16_t attack_level = 0;
  std::uint16_t fade_length = 0;
  std::uint16_t fade_level = 0;
};

struct RumbleEffect {
  ff_clock::time_point start_point = ff_clock::time_point::min();
  ff_clock::time_point stop_point = ff_clock::time_point::min();
  std::chrono::milliseconds length {0};
  std::chrono::milliseconds delay {0};
  RumbleEnvelope envelope;
  MotorLevels start;
  MotorLevels end;
};

RumbleEffect convert_effect(const ff_effect &effect);

// Starts (value non-zero) or stops an effect at now.
void play_effect(RumbleEffect &effect, int value, ff_clock::time_point now);

// Sum of every effect playing at now, each along its ramp and envelope.
MotorLevels mix_effects(const std::map<int, RumbleEffect> &effects, ff_clock::time_point now);

}  // namespace vinput
