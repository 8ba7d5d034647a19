#include "force_feedback.h"

#include "uinput_joypad_state.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

namespace vinput {
namespace {

  constexpr std::int64_t max_gain = 0xFFFF;
  constexpr int max_events_per_pass = 50;
  constexpr std::uint16_t max_replay_ms = 32767;

  RumbleEnvelope envelope_of(const ff_envelope &envelope) {
    return {envelope.attack_length, envelope.attack_level, envelope.fade_length, envelope.fade_level};
  }

  std::int64_t motor_level(std::int64_t start, std::int64_t end, const RumbleEffect &effect, std::int64_t elapsed,
                           std::int64_t remaining) {
    const std::int64_t length = effect.length.count();
    std::int64_t level = start + (end - start) * elapsed / length;
    const auto &envelope = effect.envelope;
    if (elapsed < envelope.attack_length) {
      level = (envelope.attack_level * (envelope.attack_length - elapsed) + level * elapsed) / envelope.attack_length;
    }
    else if (remaining < envelope.fade_length) {
      level = (level * remaining + envelope.fade_level * (envelope.fade_length - remaining)) / envelope.fade_length;
    }
    return level;
  }

  // Reads up to a pass's worth of events; what was read is kept even when a
  // later read fails.
  std::vector<input_event> read_events(int fd) {
    std::vector<input_event> events;
    while (static_cast<int>(events.size()) < max_events_per_pass) {
      input_event event {};
      const ssize_t got = read(fd, &event, sizeof event);
      if (got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        break;
      }
      if (got < 0) {
        std::cerr << "Failed reading uinput fd; ret=" << std::strerror(errno);
        break;
      }
      if (got != sizeof event) {
        std::cerr << "Uinput incorrect read size of " << got;
        break;
      }
      events.push_back(event);
    }
    return events;
  }

  void upload(UinputDevice &device, std::map<int, RumbleEffect> &effects, int request_id) {
    uinput_ff_upload request {};
    request.request_id = request_id;
    // A request the kernel no longer knows names no effect: leave the map be.
    if (device.begin_ff_upload(request) < 0) {
      return;
    }
    // A replaced effect is stopped until it is played again.
    effects[request.effect.id] = convert_effect(request.effect);
    request.retval = 0;
    device.end_ff_upload(request);
  }

  void erase(UinputDevice &device, std::map<int, RumbleEffect> &effects, int request_id) {
    uinput_ff_erase request {};
    request.request_id = request_id;
    if (device.begin_ff_erase(request) < 0) {
      return;
    }
    effects.erase(request.effect_id);
    request.retval = 0;
    device.end_ff_erase(request);
  }

}  // namespace

RumbleEffect convert_effect(const ff_effect &effect) {
  RumbleEffect converted;
  converted.length = std::chrono::milliseconds {std::min(effect.replay.length, max_replay_ms)};
  converted.delay = std::chrono::milliseconds {std::min(effect.replay.delay, max_replay_ms)};
  switch (effect.type) {
    case FF_RUMBLE:
      converted.start = {effect.u.rumble.weak_magnitude, effect.u.rumble.strong_magnitude};
      converted.end = converted.start;
      break;
    case FF_PERIODIC:
      converted.envelope = envelope_of(effect.u.periodic.envelope);
      converted.start = {effect.u.periodic.magnitude, effect.u.periodic.magnitude};
      converted.end = converted.start;
      break;
    case FF_CONSTANT:
      converted.envelope = envelope_of(effect.u.constant.envelope);
      converted.start = {effect.u.constant.level, effect.u.constant.level};
      converted.end = converted.start;
      break;
    case FF_RAMP:
      converted.envelope = envelope_of(effect.u.ramp.envelope);
      converted.start = {effect.u.ramp.start_level, effect.u.ramp.start_level};
      converted.end = {effect.u.ramp.end_level, effect.u.ramp.end_level};
      break;
    default:
      break;
  }
  return converted;
}

void play_effect(RumbleEffect &effect, int value, ff_clock::time_point now) {
  if (value != 0) {
    effect.start_point = now + effect.delay;
    effect.stop_point = effect.start_point + effect.length;
  }
  else {
    effect.stop_point = ff_clock::time_point::min();
  }
}

MotorLevels mix_effects(const std::map<int, RumbleEffect> &effects, ff_clock::time_point now) {
  MotorLevels sum;
  for (const auto &[id, effect] : effects) {
    if (effect.length.count() <= 0 || effect.start_point > now || now > effect.stop_point) {
      continue;
    }
    const std::int64_t remaining = std::chrono::duration_cast<std::chrono::milliseconds>(effect.stop_point - now).count();
    const std::int64_t elapsed = effect.length.count() - remaining;
    sum.weak += motor_level(effect.start.weak, effect.end.weak, effect, elapsed, remaining);
    sum.strong += motor_level(effect.start.strong, effect.end.strong, effect, elapsed, remaining);
  }
  return sum;
}

void run_force_feedback(std::shared_ptr<BaseJoypadState> state) {
  std::this_thread::sleep_for(std::chrono::milliseconds {100});
  const int fd = state->joy ? state->joy->fd() : -1;
  if (fd < 0) {
    std::cerr << "Unable to open uinput device, additional events will be disabled.";
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  std::map<int, RumbleEffect> effects;
  std::int64_t gain = max_gain;
  MotorLevels previous;
  if (state->stop_thread) {
    return;
  }
  auto &device = *state->joy;
  while (true) {
    pollfd entry {fd, POLLIN, 0};
    if (poll(&entry, 1, 500) < 0) {
      // A signal landing on this thread is no reason to lose force feedback.
      if (errno == EINTR) {
        continue;
      }
      std::cerr << "Failed polling uinput fd; ret=" << std::strerror(errno);
      return;
    }

    for (const auto &event : read_events(fd)) {
      if (event.type == EV_UINPUT && event.code == UI_FF_UPLOAD) {
        upload(device, effects, event.value);
      }
      else if (event.type == EV_UINPUT && event.code == UI_FF_ERASE) {
        erase(device, effects, event.value);
      }
      else if (event.type == EV_FF && event.code == FF_GAIN) {
        gain = std::clamp<std::int64_t>(event.value, 0, max_gain);
      }
      else if (event.type == EV_FF) {
        if (const auto found = effects.find(event.code); found != effects.end()) {
          play_effect(found->second, event.value, ff_clock::now());
        }
      }
    }

    const MotorLevels levels = mix_effects(effects, ff_clock::now());
    if (levels != previous) {
      previous = levels;
      std::optional<RumbleCallback> callback;
      {
        std::lock_guard guard {state->on_rumble_lock};
        callback = state->on_rumble;
      }
      if (callback && *callback) {
        (*callback)(static_cast<std::int32_t>(levels.strong * gain / max_gain),
                    static_cast<std::int32_t>(levels.weak * gain / max_gain));
      }
    }
    if (state->stop_thread) {
      return;
    }
  }
}

}  // namespace vinput
