#include "force_feedback.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vinput::ff_clock;
using vinput::MotorLevels;

ff_effect effect_of(std::uint16_t type, std::uint16_t length_ms) {
  ff_effect effect {};
  effect.type = type;
  effect.replay.length = length_ms;
  return effect;
}

// The mix of one effect played at t0, looked at some time later.
MotorLevels at(const ff_effect &kernel_effect, std::chrono::milliseconds after_play) {
  const auto t0 = ff_clock::now();
  std::map<int, vinput::RumbleEffect> effects {{0, vinput::convert_effect(kernel_effect)}};
  vinput::play_effect(effects[0], 1, t0);
  return vinput::mix_effects(effects, t0 + after_play);
}

TEST(ForceFeedbackMix, LevelsAlongRampsAndEnvelopes) {
  auto ramp = effect_of(FF_RAMP, 1000);
  ramp.u.ramp.start_level = 0;
  ramp.u.ramp.end_level = 8000;

  auto attack = effect_of(FF_CONSTANT, 1000);
  attack.u.constant.level = 8000;
  attack.u.constant.envelope.attack_length = 200;
  attack.u.constant.envelope.attack_level = 0;

  auto fade = effect_of(FF_PERIODIC, 1000);
  fade.u.periodic.magnitude = 6000;
  fade.u.periodic.envelope.fade_length = 400;
  fade.u.periodic.envelope.fade_level = 2000;

  auto rumble = effect_of(FF_RUMBLE, 1000);
  rumble.u.rumble.strong_magnitude = 0xFFFF;
  rumble.u.rumble.weak_magnitude = 0x100;

  struct Case {
    const char *what;
    ff_effect effect;
    std::chrono::milliseconds after;
    MotorLevels levels;
  };
  const Case cases[] = {
    {"ramp start", ramp, 0ms, {0, 0}},
    {"ramp halfway", ramp, 500ms, {4000, 4000}},
    {"ramp end", ramp, 1000ms, {8000, 8000}},
    {"attack start", attack, 0ms, {0, 0}},
    {"attack halfway", attack, 100ms, {4000, 4000}},
    {"attack over", attack, 200ms, {8000, 8000}},
    {"before fade", fade, 600ms, {6000, 6000}},
    // 100 ms left of a 400 ms fade: (6000 * 100 + 2000 * 300) / 400.
    {"fading", fade, 900ms, {3000, 3000}},
    {"unsigned magnitudes", rumble, 10ms, {0x100, 0xFFFF}},
    {"after the end", rumble, 1001ms, {0, 0}},
    {"no length", effect_of(FF_CONSTANT, 0), 0ms, {0, 0}},
    {"unknown type", effect_of(FF_SPRING, 1000), 10ms, {0, 0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(at(c.effect, c.after), c.levels) << c.what;
  }
}

TEST(ForceFeedbackMix, DelayStopAndSummedEffects) {
  auto constant = effect_of(FF_CONSTANT, 1000);
  constant.u.constant.level = -300;
  constant.replay.delay = 200;
  EXPECT_EQ(at(constant, 100ms), (MotorLevels {0, 0}));
  EXPECT_EQ(at(constant, 300ms), (MotorLevels {-300, -300}));
  // Replay times are held to 32767 ms.
  constant.replay.delay = 0;
  constant.replay.length = 60000;
  EXPECT_EQ(vinput::convert_effect(constant).length, 32767ms);

  const auto t0 = ff_clock::now();
  auto a = effect_of(FF_RUMBLE, 1000);
  a.u.rumble.strong_magnitude = 0x8000;
  auto b = a;
  b.u.rumble.strong_magnitude = 0x9000;
  std::map<int, vinput::RumbleEffect> effects {{0, vinput::convert_effect(a)}, {1, vinput::convert_effect(b)}};
  vinput::play_effect(effects[0], 1, t0);
  vinput::play_effect(effects[1], 1, t0);
  EXPECT_EQ(vinput::mix_effects(effects, t0 + 10ms).strong, 0x11000);
  vinput::play_effect(effects[1], 0, t0 + 20ms);
  EXPECT_EQ(vinput::mix_effects(effects, t0 + 30ms).strong, 0x8000);
}

}  // namespace
