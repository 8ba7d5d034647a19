// Controller packets: each client controller is bound to one of the 16
// global pad slots on its arrival or its first state, driven by its states,
// and freed when the client reports it gone or the session ends. A long
// press of Back can stand in for Home.

#include "input/input_state.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"

#include <thread>

namespace input {

  using namespace std::chrono_literals;

  namespace {
    constexpr std::uint32_t back_button = 0x0020;
    constexpr std::uint32_t home_button = 0x0400;

    // The client's controller of that number, or null (with its warning) when
    // the number is out of range.
    gamepad_t *controller(input_t &input, int number) {
      if (number < 0 || number >= gamepad_slots) {
        BOOST_LOG(warning_log) << "ControllerNumber out of range [" << number << "]";
        return nullptr;
      }
      return &input.gamepads[number];
    }

    // The controller's slot; null with its warning when it has none.
    gamepad_t *bound_controller(input_t &input, int number) {
      auto *gamepad = controller(input, number);
      if (gamepad && gamepad->id < 0) {
        BOOST_LOG(warning_log) << "ControllerNumber [" << number << "] not allocated";
        return nullptr;
      }
      return gamepad;
    }

    bool bind_to_free_slot(input_t &input, int number, const platf::gamepad_arrival_t &arrival) {
      auto &mask = shared_input().gamepad_mask;
      int slot = 0;
      while (slot < gamepad_slots && (mask & (1u << slot))) {
        ++slot;
      }
      if (slot == gamepad_slots) {
        return false;  // every slot taken: this controller gets no pad
      }
      mask |= 1u << slot;
      const platf::gamepad_id_t id {slot, static_cast<std::uint8_t>(number)};
      if (platf::gamepad_create(platform_context(), id, arrival, input.feedback_queue) != 0) {
        mask &= ~(1u << slot);
        return false;
      }
      input.gamepads[number].id = slot;
      return true;
    }

    void cancel_back_button_task(gamepad_t &gamepad) {
      if (gamepad.back_button_task) {
        process_task_pool.cancel_delayed(std::exchange(gamepad.back_button_task, nullptr));
      }
    }

    // Back held long enough: Back up, a short Home press, and Back kept up
    // until the client lets go of it.
    void press_home_for_back(const input_ptr &input, int number) {
      auto &gamepad = input->gamepads[number];
      if (gamepad.id < 0) {
        // The controller went away; its slot may hold another pad by now.
        gamepad.back_button_task = nullptr;
        return;
      }
      auto *context = platform_context();
      gamepad.state.button_flags &= ~back_button;
      gamepad.back_button_forced_released = true;
      platf::gamepad_state(context, gamepad.id, gamepad.state);
      gamepad.state.button_flags |= home_button;
      platf::gamepad_state(context, gamepad.id, gamepad.state);
      std::this_thread::sleep_for(100ms);
      gamepad.state.button_flags &= ~home_button;
      platf::gamepad_state(context, gamepad.id, gamepad.state);
      gamepad.back_button_task = nullptr;
    }
  }  // namespace

  void free_gamepad_slot(int global_index) {
    auto *context = platform_context();
    platf::gamepad_state(context, global_index, {});
    platf::gamepad_release(context, global_index);
    shared_input().gamepad_mask &= ~(1u << global_index);
  }

  void handle_multi_controller_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.controller) {
      return;
    }
    using namespace controller_packet;
    const int number = packet.le16s(controller_number);
    auto *gamepad = controller(*input, number);
    if (!gamepad) {
      return;
    }
    if ((packet.le16(active_gamepad_mask) & (1u << number)) == 0) {
      if (gamepad->id < 0) {
        BOOST_LOG(warning_log) << "ControllerNumber [" << number << "] not allocated";
        return;
      }
      // A Home press still waiting would otherwise reach whatever pad takes the slot next.
      cancel_back_button_task(*gamepad);
      free_gamepad_slot(gamepad->id);
      gamepad->id = -1;
      return;
    }
    if (gamepad->id < 0 && !bind_to_free_slot(*input, number, {})) {
      return;
    }

    platf::pad_state_t state {
      .button_flags = packet.le16(button_flags) | std::uint32_t {packet.le16(button_flags2)} << 16,
      .lt = packet.u8(left_trigger),
      .rt = packet.u8(right_trigger),
      .ls_x = packet.le16s(left_stick_x),
      .ls_y = packet.le16s(left_stick_y),
      .rs_x = packet.le16s(right_stick_x),
      .rs_y = packet.le16s(right_stick_y),
    };
    if (gamepad->back_button_forced_released) {
      if (!(state.button_flags & back_button)) {
        gamepad->back_button_forced_released = false;
      }
      state.button_flags &= ~back_button;
    }
    if ((state.button_flags ^ gamepad->state.button_flags) & back_button) {
      if (!(state.button_flags & back_button)) {
        cancel_back_button_task(*gamepad);
      }
      else if (config::input.back_button_timeout.count() >= 0) {
        gamepad->back_button_task =
          process_task_pool
            .pushDelayed([input, number] { press_home_for_back(input, number); }, config::input.back_button_timeout)
            .task_id;
      }
    }
    platf::gamepad_state(platform_context(), gamepad->id, state);
    gamepad->state = state;
  }

  void handle_controller_arrival_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.controller) {
      return;
    }
    using namespace arrival_packet;
    const int number = packet.u8(controller_number);
    auto *gamepad = controller(*input, number);
    if (!gamepad) {
      return;
    }
    if (gamepad->id >= 0) {
      BOOST_LOG(warning_log) << "ControllerNumber already allocated [" << number << "]";
      return;
    }
    bind_to_free_slot(*input, number,
                      {.type = packet.u8(type),
                       .capabilities = packet.le16(capabilities),
                       .supported_buttons = packet.le32(supported_button_flags)});
  }

  void handle_controller_touch_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.controller) {
      return;
    }
    using namespace controller_touch_packet;
    const int number = packet.u8(controller_number);
    const auto *gamepad = bound_controller(*input, number);
    if (!gamepad) {
      return;
    }
    platf::gamepad_touch_event(platform_context(), {
                                                     .id = {gamepad->id, static_cast<std::uint8_t>(number)},
                                                     .event_type = packet.u8(event_type),
                                                     .pointer_id = packet.le32(pointer_id),
                                                     .x = clamp_unit(packet.le_float(x)),
                                                     .y = clamp_unit(packet.le_float(y)),
                                                     .pressure = clamp_unit(packet.le_float(pressure)),
                                                   });
  }

  void handle_controller_motion_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.controller) {
      return;
    }
    using namespace motion_packet;
    const int number = packet.u8(controller_number);
    const auto *gamepad = bound_controller(*input, number);
    if (!gamepad) {
      return;
    }
    platf::gamepad_motion_event(platform_context(), {
                                                      .id = {gamepad->id, static_cast<std::uint8_t>(number)},
                                                      .motion_type = packet.u8(motion_type),
                                                      .x = packet.le_float(x),
                                                      .y = packet.le_float(y),
                                                      .z = packet.le_float(z),
                                                    });
  }

  void handle_controller_battery_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.controller) {
      return;
    }
    using namespace battery_packet;
    const int number = packet.u8(controller_number);
    const auto *gamepad = bound_controller(*input, number);
    if (!gamepad) {
      return;
    }
    platf::gamepad_battery_event(platform_context(), {
                                                       .id = {gamepad->id, static_cast<std::uint8_t>(number)},
                                                       .state = packet.u8(battery_state),
                                                       .percentage = packet.u8(battery_percentage),
                                                     });
  }

  bool gamepads_unavailable() {
    for (const auto &entry : platf::gamepad_type_list(platform_context())) {
      if (entry.enabled && entry.name != "auto") {
        return false;
      }
    }
    return true;
  }

}  // namespace input
