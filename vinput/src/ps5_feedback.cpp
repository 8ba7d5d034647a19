// What the kernel asks of the emulated DualSense: output reports turned into
// rumble, light-bar and trigger-effect callbacks, and feature-report replies.
#include "ps5_joypad_state.h"

#include <cerrno>
#include <cstring>

namespace vinput {
namespace {

  template <class Callback>
  std::optional<Callback> copy_callback(PS5JoypadState &state, const std::optional<Callback> &callback) {
    std::lock_guard guard {state.callback_lock};
    return callback;
  }

  TriggerBlock trigger_block(const std::uint8_t *block, std::size_t offset) {
    TriggerBlock effect {};
    std::memcpy(effect.data(), block + offset, effect.size());
    return effect;
  }

  void report_trigger_effect(PS5JoypadState &state, const std::uint8_t *block) {
    const std::uint8_t flags0 = block[dualsense::block::valid_flags0];
    const bool left_valid = flags0 & 0x08;
    const bool right_valid = flags0 & 0x04;
    const TriggerBlock left = trigger_block(block, dualsense::block::left_trigger);
    const TriggerBlock right = trigger_block(block, dualsense::block::right_trigger);
    const bool left_changed = left_valid && left != state.last_left_trigger;
    const bool right_changed = right_valid && right != state.last_right_trigger;
    if (!left_changed && !right_changed) {
      return;
    }
    if (left_changed) {
      state.last_left_trigger = left;
    }
    if (right_valid) {
      state.last_right_trigger = right;
    }

    PS5Joypad::TriggerEffect effect;
    effect.event_flags = flags0 & 0x0C;
    effect.left_type = left[0];
    effect.right_type = right[0];
    std::memcpy(effect.left_parameters.data(), left.data() + 1, effect.left_parameters.size());
    std::memcpy(effect.right_parameters.data(), right.data() + 1, effect.right_parameters.size());
    if (const auto callback = copy_callback(state, state.on_trigger_effect); callback && *callback) {
      (*callback)(effect);
    }
  }

  void handle_output(PS5JoypadState &state, const uhid_output_req &output) {
    const std::uint8_t *block = output.data + dualsense::output_block_offset(output.data);
    const std::uint8_t flags0 = block[dualsense::block::valid_flags0];
    const std::uint8_t flags1 = block[dualsense::block::valid_flags1];
    const std::uint8_t flags2 = block[dualsense::block::valid_flags2];

    if ((flags0 & 0x01) || (flags2 & 0x04)) {
      if (const auto callback = copy_callback(state, state.on_rumble); callback && *callback) {
        (*callback)(block[dualsense::block::left_motor] * 257, block[dualsense::block::right_motor] * 257);
      }
    }
    else if (flags0 == 0 && flags1 == 0 && flags2 == 0) {
      if (const auto callback = copy_callback(state, state.on_rumble); callback && *callback) {
        (*callback)(0, 0);
      }
      return;
    }
    if (flags0 & 0x0C) {
      if (copy_callback(state, state.on_trigger_effect)) {
        report_trigger_effect(state, block);
      }
    }
    if (flags1 & 0x04) {
      if (const auto callback = copy_callback(state, state.on_led); callback && *callback) {
        const auto *rgb = block + dualsense::block::led_red;
        (*callback)(rgb[0], rgb[1], rgb[2]);
      }
    }
  }

  template <std::size_t N>
  void fill_reply(uhid_get_report_reply_req &reply, const std::array<std::uint8_t, N> &report) {
    std::memcpy(reply.data, report.data(), N);
    reply.size = N;
  }

  void answer_get_report(PS5JoypadState &state, const uhid_get_report_req &request, int fd) {
    uhid_event answer {};
    answer.type = UHID_GET_REPORT_REPLY;
    auto &reply = answer.u.get_report_reply;
    reply.id = request.id;
    reply.err = 0;
    switch (request.rnum) {
      case 0x05:
        fill_reply(reply, dualsense::calibration_report);
        break;
      case 0x09:
        fill_reply(reply, dualsense::pairing_report);
        // Sent last byte first.
        for (std::size_t i = 0; i < state.mac_address.size(); ++i) {
          reply.data[1 + i] = state.mac_address[state.mac_address.size() - 1 - i];
        }
        break;
      case 0x20:
        fill_reply(reply, dualsense::firmware_report);
        break;
      default:
        reply.err = static_cast<std::uint16_t>(-EINVAL);
        reply.size = 0;
        uhid::write_event(fd, answer);
        return;
    }
    dualsense::seal_report(dualsense::feature_prefix, std::span {reply.data, reply.size});
    uhid::write_event(fd, answer);
  }

}  // namespace

void handle_uhid_event(PS5JoypadState &state, const uhid_event &event, int fd) {
  switch (event.type) {
    case UHID_OUTPUT:
      handle_output(state, event.u.output);
      break;
    case UHID_GET_REPORT:
      answer_get_report(state, event.u.get_report, fd);
      break;
    default:
      break;
  }
}

}  // namespace vinput
