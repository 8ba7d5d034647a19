// Which virtual pad a client's controller becomes, its creation into a global
// slot, the feedback it sends back to the session, and which pad types this
// host can emulate at all.

#include "device_access_warning.h"
#include "input_devices.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace platf {

  namespace {
    enum class pad_kind { xbox, dualsense, nintendo };

    struct pad_choice_t {
      pad_kind kind;
      const char *reason;  // follows the "Gamepad <slot>" prefix
    };

    bool has_motion_sensors(std::uint16_t capabilities) {
      return (capabilities & (pad_capability_accelerometer | pad_capability_gyroscope)) != 0;
    }

    pad_choice_t choose_pad(const gamepad_arrival_t &arrival) {
      const auto &setting = config::input.gamepad;
      if (setting == "xone") {
        return {pad_kind::xbox, " will be Xbox One controller (manual selection)"};
      }
      if (setting == "ds5") {
        return {pad_kind::dualsense, " will be DualSense 5 controller (manual selection)"};
      }
      if (setting == "switch") {
        return {pad_kind::nintendo, " will be Nintendo Pro controller (manual selection)"};
      }
      switch (arrival.type) {
        case 1:
          return {pad_kind::xbox, " will be Xbox One controller (auto-selected by client-reported type)"};
        case 2:
          return {pad_kind::dualsense, " will be DualShock 5 controller (auto-selected by client-reported type)"};
        case 3:
          return {pad_kind::nintendo, " will be Nintendo Pro controller (auto-selected by client-reported type)"};
        default:
          break;
      }
      if (config::input.motion_as_ds4 && has_motion_sensors(arrival.capabilities)) {
        return {pad_kind::dualsense, " will be DualShock 5 controller (auto-selected by motion sensor presence)"};
      }
      if (config::input.touchpad_as_ds4 && (arrival.capabilities & pad_capability_touchpad) != 0) {
        return {pad_kind::dualsense, " will be DualShock 5 controller (auto-selected by touchpad presence)"};
      }
      return {pad_kind::xbox, " will be Xbox One controller (default)"};
    }

    void warn_unusable_capabilities(const std::string &prefix, pad_kind kind, std::uint16_t capabilities) {
      if (kind == pad_kind::dualsense) {
        if (!has_motion_sensors(capabilities)) {
          BOOST_LOG(warning_log) << prefix
                                 << " is emulating a DualShock 5 controller, but the client gamepad doesn't have motion sensors active";
        }
        if ((capabilities & pad_capability_touchpad) == 0) {
          BOOST_LOG(warning_log) << prefix
                                 << " is emulating a DualShock 5 controller, but the client gamepad doesn't have a touchpad";
        }
        return;
      }
      if (has_motion_sensors(capabilities)) {
        BOOST_LOG(warning_log) << prefix
                               << " has motion sensors, but they are not usable when emulating a joypad different from DS5";
      }
      if ((capabilities & pad_capability_touchpad) != 0) {
        BOOST_LOG(warning_log) << prefix
                               << " has a touchpad, but it is not usable when emulating a joypad different from DS5";
      }
      if ((capabilities & pad_capability_rgb_led) != 0) {
        BOOST_LOG(warning_log) << prefix
                               << " has an RGB LED, but it is not usable when emulating a joypad different from DS5";
      }
    }

    template <class Pad>
    gamepad_type_entry_t trial_entry(const char *name, const vinput::Result<Pad> &trial) {
      if (const auto *error = error_of(trial)) {
        warn_device_access(std::string_view {name} == "ds5" ? uhid_node : uinput_node, *error);
        return {name, false, *error};
      }
      return {name, true, {}};
    }

    // Moves a created pad into the slot's state; false (with its warning) when creation failed.
    template <class Pad>
    Pad *take_pad(vinput::Result<Pad> &created, const char *failure, joypad_state &state) {
      if (const auto *error = error_of(created)) {
        BOOST_LOG(warning_log) << failure << *error;
        return nullptr;
      }
      state.joypad = std::make_unique<joypad_variant>(std::in_place_type<Pad>, std::move(*device_of(created)));
      return &std::get<Pad>(*state.joypad);
    }
  }  // namespace

  vinput::RumbleCallback rumble_feedback(feedback_queue_t queue, std::uint16_t pad_number,
                                         std::shared_ptr<joypad_state> state) {
    return [queue = std::move(queue), pad_number, state = std::move(state)](std::int32_t low, std::int32_t high) {
      const auto message = gamepad_feedback_msg_t::make_rumble(pad_number, saturate_rumble(low), saturate_rumble(high));
      const auto &last = state->last_rumble;
      if (last.kind == feedback_kind::rumble && last.data.rumble.lowfreq == message.data.rumble.lowfreq &&
          last.data.rumble.highfreq == message.data.rumble.highfreq) {
        return;
      }
      queue->push(message);
      state->last_rumble = message;
    };
  }

  vinput::PS5Joypad::LedCallback led_feedback(feedback_queue_t queue, std::uint16_t pad_number,
                                              std::shared_ptr<joypad_state> state) {
    return [queue = std::move(queue), pad_number, state = std::move(state)](int red, int green, int blue) {
      const auto message = gamepad_feedback_msg_t::make_rgb_led(pad_number, static_cast<std::uint8_t>(red),
                                                                static_cast<std::uint8_t>(green),
                                                                static_cast<std::uint8_t>(blue));
      const auto &last = state->last_rgb_led;
      if (last.kind == feedback_kind::rgb_led && last.data.rgb_led.r == message.data.rgb_led.r &&
          last.data.rgb_led.g == message.data.rgb_led.g && last.data.rgb_led.b == message.data.rgb_led.b) {
        return;
      }
      queue->push(message);
      state->last_rgb_led = message;
    };
  }

  vinput::PS5Joypad::TriggerEffectCallback trigger_effect_feedback(feedback_queue_t queue, std::uint16_t pad_number) {
    return [queue = std::move(queue), pad_number](const vinput::PS5Joypad::TriggerEffect &effect) {
      queue->push(gamepad_feedback_msg_t::make_trigger_effect(pad_number, effect.event_flags, effect.left_type,
                                                              effect.right_type, effect.left_parameters,
                                                              effect.right_parameters));
    };
  }

  std::uint16_t saturate_rumble(std::int64_t level) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(level, 0, 0xFFFF));
  }

  vinput::Result<vinput::XboxOneJoypad> make_xbox_pad() {
    return vinput::XboxOneJoypad::create(definition("Quillmere Host X-Box One (virtual) pad", 0x045E, 0x02EA, 0x0408));
  }

  vinput::Result<vinput::SwitchJoypad> make_switch_pad() {
    return vinput::SwitchJoypad::create(definition("Quillmere Host Nintendo (virtual) pad", 0x057E, 0x2009, 0x8111));
  }

  vinput::Result<vinput::PS5Joypad> make_ds5_pad(int global_index) {
    auto pad = definition("Quillmere Host PS5 (virtual) pad", 0x054C, 0x0CE6, 0x8111);
    // A fixed address per slot lets the desktop recognise the pad again;
    // without one the pad draws a random address.
    if (!config::input.ds5_vinput_randomize_mac && static_cast<unsigned>(global_index) <= 255) {
      char address[18];
      std::snprintf(address, sizeof address, "02:00:00:00:00:%02x", static_cast<unsigned>(global_index));
      pad.device_phys = address;
      pad.device_uniq = address;
    }
    return vinput::PS5Joypad::create(pad);
  }

  namespace gamepad {
    int alloc(input_raw_t *context, const gamepad_id_t &id, const gamepad_arrival_t &arrival,
              feedback_queue_t feedback_queue) {
      if (!context || id.global_index < 0 || id.global_index >= max_gamepads) {
        return -1;
      }
      const std::string prefix = "Gamepad " + std::to_string(id.global_index);
      const auto choice = choose_pad(arrival);
      BOOST_LOG(info_log) << prefix << choice.reason;
      warn_unusable_capabilities(prefix, choice.kind, arrival.capabilities);

      auto state = std::make_shared<joypad_state>();
      const std::uint16_t pad_number = id.client_relative_index;
      switch (choice.kind) {
        case pad_kind::xbox: {
          auto created = make_xbox_pad();
          auto *pad = take_pad(created, "Unable to create virtual Xbox One controller: ", *state);
          if (!pad) {
            return -1;
          }
          pad->set_rumble_callback(rumble_feedback(feedback_queue, pad_number, state));
          break;
        }
        case pad_kind::nintendo: {
          auto created = make_switch_pad();
          auto *pad = take_pad(created, "Unable to create virtual Switch Pro controller: ", *state);
          if (!pad) {
            return -1;
          }
          pad->set_rumble_callback(rumble_feedback(feedback_queue, pad_number, state));
          break;
        }
        case pad_kind::dualsense: {
          auto created = make_ds5_pad(id.global_index);
          auto *pad = take_pad(created, "Unable to create virtual DualShock 5 controller: ", *state);
          if (!pad) {
            return -1;
          }
          pad->set_rumble_callback(rumble_feedback(feedback_queue, pad_number, state));
          pad->set_led_callback(led_feedback(feedback_queue, pad_number, state));
          pad->set_trigger_effect_callback(trigger_effect_feedback(feedback_queue, pad_number));
          // Ask the client for both sensors at 100 Hz.
          feedback_queue->push(gamepad_feedback_msg_t::make_motion_report_state(
            pad_number, 100, vinput::PS5Joypad::motion_accelerometer));
          feedback_queue->push(
            gamepad_feedback_msg_t::make_motion_report_state(pad_number, 100, vinput::PS5Joypad::motion_gyroscope));
          break;
        }
      }
      // Only a pad's release ends the cycle between it and its state, so a
      // pad still in the slot is released rather than dropped.
      if (context->gamepads[id.global_index]) {
        gamepad_release(context, id.global_index);
      }
      context->gamepads[id.global_index] = std::move(state);
      return 0;
    }
  }  // namespace gamepad

  const std::vector<gamepad_type_entry_t> &gamepad_type_list(input_raw_t *context) {
    if (!context) {
      static const std::vector<gamepad_type_entry_t> untried {
        {"auto", true, {}}, {"xone", false, {}}, {"ds5", false, {}}, {"switch", false, {}}};
      return untried;
    }
    // Destroyed in reverse: the Xbox pad first, the DualSense last.
    auto dualsense = make_ds5_pad(-1);
    auto nintendo = make_switch_pad();
    auto xbox = make_xbox_pad();

    static std::once_flag built;
    static std::vector<gamepad_type_entry_t> tried;
    std::call_once(built, [&] {
      tried = {
        {"auto", true, {}}, trial_entry("xone", xbox), trial_entry("ds5", dualsense), trial_entry("switch", nintendo)};
    });
    for (const auto &entry : tried) {
      if (!entry.enabled) {
        BOOST_LOG(warning_log) << "Gamepad " << entry.name << " is disabled due to " << entry.reason;
      }
    }
    return tried;
  }

}  // namespace platf
