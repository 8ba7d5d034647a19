// The gamepad operations on a slot's pad. Each takes its own reference to the
// slot's state first, so the pad outlives the call whatever happens to the slot.

#include "input_devices.h"

#include <numbers>

namespace platf {

  namespace {
    std::shared_ptr<joypad_state> slot_state(input_raw_t *context, int global_index) {
      if (!context || global_index < 0 || global_index >= max_gamepads) {
        return nullptr;
      }
      return context->gamepads[global_index];
    }

    // The DualSense in a slot, or null for a free slot or another pad type.
    vinput::PS5Joypad *dualsense_of(const std::shared_ptr<joypad_state> &state) {
      if (!state || !state->joypad) {
        return nullptr;
      }
      return std::get_if<vinput::PS5Joypad>(state->joypad.get());
    }

    constexpr float touchpad_width = 1920.0f;
    constexpr float touchpad_height = 1080.0f;
  }  // namespace

  int gamepad_create(input_raw_t *context, const gamepad_id_t &id, const gamepad_arrival_t &arrival,
                     const feedback_queue_t &feedback_queue) {
    return gamepad::alloc(context, id, arrival, feedback_queue);
  }

  void gamepad_state(input_raw_t *context, int global_index, const pad_state_t &state) {
    const auto slot = slot_state(context, global_index);
    if (!slot || !slot->joypad) {
      return;
    }
    std::visit(
      [&state](vinput::Joypad &pad) {
        pad.update_buttons(state.button_flags);
        pad.update_stick(1, state.ls_x, state.ls_y);
        pad.update_stick(0, state.rs_x, state.rs_y);
        pad.update_triggers(state.lt, state.rt);
      },
      *slot->joypad);
  }

  void gamepad_touch_event(input_raw_t *context, const pad_touch_sample_t &touch) {
    const auto slot = slot_state(context, touch.id.global_index);
    auto *pad = dualsense_of(slot);
    if (!pad) {
      return;
    }
    const auto finger = static_cast<int>(touch.pointer_id);
    if (touch.pressure > 0.5f) {
      pad->update_touchpad_finger(finger, static_cast<std::uint16_t>(static_cast<int>(touchpad_width * touch.x)),
                                  static_cast<std::uint16_t>(static_cast<int>(touchpad_height * touch.y)));
    }
    else {
      pad->lift_touchpad_finger(finger);
    }
  }

  void gamepad_motion_event(input_raw_t *context, const pad_motion_sample_t &motion) {
    const auto slot = slot_state(context, motion.id.global_index);
    auto *pad = dualsense_of(slot);
    if (!pad) {
      return;
    }
    if (motion.motion_type == vinput::PS5Joypad::motion_accelerometer) {
      pad->set_motion(motion.motion_type, motion.x, motion.y, motion.z);
    }
    else if (motion.motion_type == vinput::PS5Joypad::motion_gyroscope) {
      // The client counts degrees per second, the pad radians per second.
      constexpr double radians_per_degree = std::numbers::pi / 180;
      pad->set_motion(motion.motion_type, static_cast<float>(motion.x * radians_per_degree),
                      static_cast<float>(motion.y * radians_per_degree),
                      static_cast<float>(motion.z * radians_per_degree));
    }
  }

  void gamepad_battery_event(input_raw_t *context, const pad_battery_sample_t &battery) {
    const auto slot = slot_state(context, battery.id.global_index);
    auto *pad = dualsense_of(slot);
    if (!pad) {
      return;
    }
    int pad_state;
    switch (battery.state) {
      case 2:
        pad_state = vinput::PS5Joypad::battery_discharging;
        break;
      case 3:
        pad_state = vinput::PS5Joypad::battery_charging;
        break;
      case 5:
        pad_state = vinput::PS5Joypad::battery_full;
        break;
      default:
        return;
    }
    if (battery.percentage != 0xFF) {
      pad->set_battery(pad_state, battery.percentage);
    }
  }

  void gamepad_release(input_raw_t *context, int global_index) {
    if (!context || global_index < 0 || global_index >= max_gamepads) {
      return;
    }
    // The pad goes first: its callbacks hold the state, and only the end of
    // the pad's threads lets go of them.
    if (auto &slot = context->gamepads[global_index]) {
      slot->joypad.reset();
    }
    context->gamepads[global_index].reset();
  }

}  // namespace platf
