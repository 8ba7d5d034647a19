/*
 * Turns the browser's input snapshots into native packets by comparing each with the session's
 * input state. parse_buttons() handles keys, mouse buttons and pad buttons, parse_motion() the
 * running counters and pad axes; each has its own sequence number, so one kind can overtake the
 * other. Both check the whole message first, then build packets and write the state late, which is
 * what keeps a rejected message without effect. Both end in emit_pad_packets(), which reads the
 * pads just stored. release_all_input() reuses parse_buttons() with an empty snapshot.
 */
#include "browser/input_messages.h"

#include "browser/stream_settings.h"
#include "foundation/wire_bytes.h"
#include "input/packet_formats.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace browser {

  namespace {
    using nlohmann::json;

    constexpr std::int64_t seq_limit = 9'007'199'254'740'991;  // 2^53 - 1
    constexpr std::int64_t counter_limit = 1'000'000'000;
    constexpr std::size_t key_limit = 32;
    constexpr std::int64_t delta_limit = 32767;
    // The browser's primary, secondary, middle, back, forward as the native
    // left, right, middle, back, forward.
    constexpr std::array<std::uint8_t, 5> native_buttons {1, 3, 2, 4, 5};

    // The length field is big-endian and leaves out its own four bytes, while the magic after it
    // is little-endian: a 12-byte packet starts with 8.
    input_packet packet_of(std::uint32_t magic, std::size_t size) {
      input_packet packet(size, 0);
      byte_order::store_be32(packet.data(), static_cast<std::uint32_t>(size - 4));
      byte_order::store_le32(packet.data() + 4, magic);
      return packet;
    }

    input_packet key_packet(int key, bool down) {
      auto packet = packet_of(down ? input::magic::key_down : input::magic::key_up, input::key_packet::size);
      byte_order::store_le16(packet.data() + input::key_packet::key_code, static_cast<std::uint16_t>(key));
      return packet;
    }

    input_packet button_packet(std::uint8_t button, bool down) {
      auto packet = packet_of(down ? input::magic::mouse_button_down : input::magic::mouse_button_up, input::mouse_button_packet::size);
      packet[input::mouse_button_packet::button] = button;
      return packet;
    }

    void store_be16s(input_packet &packet, std::size_t offset, std::int64_t value) {
      // The narrowing to 16 bits keeps negative values as two's complement, so -1 is stored as
      // 0xFFFF. Callers keep values within 16 bits.
      byte_order::store_be16(packet.data() + offset, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    }

    void store_le16s(input_packet &packet, std::size_t offset, std::int64_t value) {
      byte_order::store_le16(packet.data() + offset, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
    }

    input_packet move_packet(std::int64_t dx, std::int64_t dy) {
      auto packet = packet_of(input::magic::mouse_move_rel, input::rel_mouse_packet::size);
      store_be16s(packet, input::rel_mouse_packet::delta_x, dx);
      store_be16s(packet, input::rel_mouse_packet::delta_y, dy);
      return packet;
    }

    input_packet wheel_packet(std::int64_t amount) {
      auto packet = packet_of(input::magic::scroll, input::scroll_packet::size);
      store_be16s(packet, input::scroll_packet::amount1, amount);
      store_be16s(packet, input::scroll_packet::amount2, amount);
      return packet;
    }

    input_packet position_packet(std::int64_t x, std::int64_t y) {
      auto packet = packet_of(input::magic::mouse_move_abs, input::abs_mouse_packet::size);
      store_be16s(packet, input::abs_mouse_packet::x, x);
      store_be16s(packet, input::abs_mouse_packet::y, y);
      // The size sent equals the largest coordinate read_absolute() produces, so x and y are
      // fractions of the picture whatever its real size.
      store_be16s(packet, input::abs_mouse_packet::width, 32767);
      store_be16s(packet, input::abs_mouse_packet::height, 32767);
      return packet;
    }

    // Nearest integer, halves away from zero.
    std::int64_t scaled(float value, float scale) {
      // For example 0.5 * 255 is 127.5 and gives 128.
      return static_cast<std::int64_t>(std::lround(static_cast<double>(value) * scale));
    }

    input_packet pad_packet(int index, int mask, const pad_state &pad) {
      using namespace input::controller_packet;
      auto packet = packet_of(input::magic::multi_controller, size);
      store_le16s(packet, controller_number, index);
      store_le16s(packet, active_gamepad_mask, mask);
      byte_order::store_le16(packet.data() + button_flags, pad.buttons);
      packet[left_trigger] = static_cast<std::uint8_t>(scaled(pad.left_trigger, 255));
      packet[right_trigger] = static_cast<std::uint8_t>(scaled(pad.right_trigger, 255));
      store_le16s(packet, left_stick_x, scaled(pad.left_x, 32767));
      // The vertical axes are negated: a stick at 1.0 goes out as -32767, one at -1.0 as 32767.
      store_le16s(packet, left_stick_y, scaled(pad.left_y, -32767));
      store_le16s(packet, right_stick_x, scaled(pad.right_x, 32767));
      store_le16s(packet, right_stick_y, scaled(pad.right_y, -32767));
      return packet;
    }

    // Nothing when the message is not newer than what was applied.
    std::optional<std::int64_t> newer_seq(const json &message, std::int64_t applied) {
      // The state starts at 0 and numbers at 1, so the first message counts as newer. Gaps are
      // allowed: after 7, a 9 is applied and a late 8 is then ignored.
      const auto seq = json_int_in_range(message, "seq", 1, seq_limit);
      if (seq <= applied) {
        return std::nullopt;
      }
      return seq;
    }

    std::int64_t clamp_delta(std::int64_t delta) {
      // Keeps a difference within the signed 16-bit packet field. The caller stores the new
      // counter regardless, so the excess is not sent later: a jump of 40000 moves by 32767.
      return std::clamp(delta, -delta_limit, delta_limit);
    }

    std::array<pad_state, pad_count> read_pad_axes(const input_state &state, const json &pads) {
      if (!(pads.is_array() || pads.is_object()) || pads.size() != pad_count) {
        throw std::invalid_argument("Invalid controllers");
      }
      // Works on a copy, so an invalid later pad leaves the state alone. Axes of a disconnected
      // pad are checked too but not stored.
      auto updated = state.pads;
      std::size_t index = 0;
      for (const auto &axes : pads) {
        if (!axes.is_array() || axes.size() != 6) {
          throw std::invalid_argument("Invalid axes");
        }
        const float left_x = json_axis(axes[0], -1, 1);
        const float left_y = json_axis(axes[1], -1, 1);
        const float right_x = json_axis(axes[2], -1, 1);
        const float right_y = json_axis(axes[3], -1, 1);
        const float left_trigger = json_axis(axes[4], 0, 1);
        const float right_trigger = json_axis(axes[5], 0, 1);
        auto &pad = updated[index++];
        if (pad.connected) {
          pad.left_x = left_x;
          pad.left_y = left_y;
          pad.right_x = right_x;
          pad.right_y = right_y;
          pad.left_trigger = left_trigger;
          pad.right_trigger = right_trigger;
        }
      }
      return updated;
    }

    // The pointer's position within the picture, 0..1 on both axes, when
    // the message carries one.
    std::optional<input_packet> read_absolute(const json &message) {
      const auto absolute = message.find("absolute");
      if (absolute == message.end()) {
        return std::nullopt;
      }
      if (!absolute->is_array() || absolute->size() != 2) {
        throw std::invalid_argument("Invalid pointer");
      }
      const float ax = json_axis((*absolute)[0], 0, 1);
      const float ay = json_axis((*absolute)[1], 0, 1);
      // The fraction is cut off here, not rounded: 0.5 becomes 16383, and 1 gives 32767.
      return position_packet(static_cast<std::int64_t>(ax * 32767.0), static_cast<std::int64_t>(ay * 32767.0));
    }
  }  // namespace

  float json_axis(const json &value, float low, float high) {
    if (!value.is_number()) {
      throw std::invalid_argument("Invalid axis");
    }
    const auto number = value.get<float>();
    // NaN would pass both range comparisons, hence the separate test for a finite number.
    if (!std::isfinite(number) || number < low || number > high) {
      throw std::invalid_argument("Invalid axis");
    }
    return number;
  }

  std::vector<input_packet> parse_buttons(input_state &state, const json &message) {
    const auto seq = newer_seq(message, state.buttons_seq);
    if (!seq) {
      return {};
    }
    const auto &keys = message.at("keys");
    const auto &pads = message.at("pads");
    if (!keys.is_array() || keys.size() > key_limit || pads.size() != pad_count) {
      throw std::invalid_argument("Invalid input state");
    }
    // A set, so a key listed twice is pressed once.
    std::set<int> new_keys;
    for (const auto &key : keys) {
      new_keys.insert(static_cast<int>(json_int_value_in_range(key, 1, 255)));
    }
    const int mouse = static_cast<int>(json_int_in_range(message, "mouse", 0, 31));
    // Starts from the stored pads because the axes come with motion messages: a pad that stays
    // connected keeps them, a disconnected one goes back to all zeros.
    auto new_pads = state.pads;
    for (std::size_t index = 0; index < pad_count; ++index) {
      const auto &pad = pads.at(index);
      const auto &connected = pad.at("connected");
      if (!connected.is_boolean()) {
        throw std::invalid_argument("Invalid controller");
      }
      const auto buttons = static_cast<std::uint16_t>(json_int_in_range(pad, "buttons", 0, 65535));
      if (connected.get<bool>()) {
        new_pads[index].connected = true;
        new_pads[index].buttons = buttons;
      }
      else {
        new_pads[index] = pad_state {};
      }
    }

    // A click carries where it happened: motion travels apart from
    // buttons and may arrive after them, so the press would land where the
    // pointer was before.
    auto position = read_absolute(message);
    std::vector<input_packet> packets;
    if (position) {
      packets.push_back(std::move(*position));
    }
    // Releases go out before presses. With 16 and 65 down and a snapshot of 65 and 66, the packets
    // are 16 up, then 66 down; 65 gets none.
    for (int key : state.keys) {
      if (!new_keys.contains(key)) {
        packets.push_back(key_packet(key, false));
      }
    }
    for (int key : new_keys) {
      if (!state.keys.contains(key)) {
        packets.push_back(key_packet(key, true));
      }
    }
    for (std::size_t bit = 0; bit < native_buttons.size(); ++bit) {
      // The shift binds tighter than &, so this tests one bit. Going from 1 to 2 releases native
      // button 1 and presses native button 3.
      const bool was = state.mouse_buttons >> bit & 1;
      const bool now = mouse >> bit & 1;
      if (was != now) {
        packets.push_back(button_packet(native_buttons[bit], now));
      }
    }
    // Nothing above has changed the state; the pads must be in place before emit_pad_packets()
    // reads them.
    state.keys = std::move(new_keys);
    state.mouse_buttons = mouse;
    state.pads = new_pads;
    state.buttons_seq = *seq;
    emit_pad_packets(state, packets);
    return packets;
  }

  std::vector<input_packet> parse_motion(input_state &state, const json &message) {
    const auto seq = newer_seq(message, state.motion_seq);
    if (!seq) {
      return {};
    }
    const auto x = json_int_in_range(message, "x", -counter_limit, counter_limit);
    const auto y = json_int_in_range(message, "y", -counter_limit, counter_limit);
    const auto wheel = json_int_in_range(message, "wheel", -counter_limit, counter_limit);
    const auto pads = read_pad_axes(state, message.at("pads"));

    std::vector<input_packet> packets;
    // Without a known reference the counters could differ by any amount and the pointer would
    // jump, so such a message just sets the reference. An absolute position is still sent.
    if (state.position_known) {
      const auto dx = clamp_delta(x - state.pointer_x);
      const auto dy = clamp_delta(y - state.pointer_y);
      if (dx != 0 || dy != 0) {
        packets.push_back(move_packet(dx, dy));
      }
      if (wheel != state.wheel) {
        packets.push_back(wheel_packet(clamp_delta(wheel - state.wheel)));
      }
    }
    if (auto position = read_absolute(message)) {
      packets.push_back(std::move(*position));
    }
    state.position_known = true;
    state.pointer_x = x;
    state.pointer_y = y;
    state.wheel = wheel;
    state.motion_seq = *seq;
    state.pads = pads;
    emit_pad_packets(state, packets);
    return packets;
  }

  std::vector<input_packet> release_all_input(input_state &state) {
    const auto applied = state.buttons_seq;
    json idle_pad {{"connected", false}, {"buttons", 0}};
    // The next number makes parse_buttons() accept the empty snapshot; putting the old one back
    // afterwards lets the browser's own next message, which may carry that same number, through.
    json message {
      {"seq", applied + 1},
      {"keys", json::array()},
      {"mouse", 0},
      {"pads", json::array({idle_pad, idle_pad, idle_pad, idle_pad})},
    };
    auto packets = parse_buttons(state, message);
    state.buttons_seq = applied;
    state.position_known = false;
    return packets;
  }

  // Each connected pad gets a packet on every call, changed or not. A pad that was in the last
  // mask gets one more, without its bit: with pads 0 and 2 connected the mask is 5; when 2 leaves,
  // both get a packet with mask 1.
  void emit_pad_packets(input_state &state, std::vector<input_packet> &packets) {
    int mask = 0;
    for (std::size_t index = 0; index < pad_count; ++index) {
      mask |= state.pads[index].connected ? 1 << index : 0;
    }
    for (std::size_t index = 0; index < pad_count; ++index) {
      if ((mask | state.emitted_pads) >> index & 1) {
        packets.push_back(pad_packet(static_cast<int>(index), mask, state.pads[index]));
      }
    }
    state.emitted_pads = mask;
  }

}  // namespace browser
