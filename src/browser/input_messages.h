#pragma once
// Browser input arrives as snapshots, not events: "buttons" (keys, mouse
// buttons and pad buttons that are down, and where a click happened) and
// "motion" (running pointer and wheel counters, an optional absolute
// position, the pad axes). Each is compared with the session's input state
// and turned into the native input packets that express the difference, so
// from there on browser input travels exactly like a native client's.
//
// A message that raises changes nothing and yields no packets.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace browser {

  using input_packet = std::vector<std::uint8_t>;

  struct pad_state {
    bool connected = false;
    std::uint16_t buttons = 0;  // the native protocol's button mask
    float left_x = 0, left_y = 0, right_x = 0, right_y = 0;  // -1 .. 1
    float left_trigger = 0, right_trigger = 0;  // 0 .. 1
  };

  inline constexpr std::size_t pad_count = 4;

  struct input_state {
    std::set<int> keys;  // 1 .. 255
    int mouse_buttons = 0;  // bit 0 primary, 1 secondary, 2 middle, 3 back, 4 forward
    std::array<pad_state, pad_count> pads {};
    std::int64_t buttons_seq = 0;
    std::int64_t motion_seq = 0;
    std::int64_t pointer_x = 0, pointer_y = 0, wheel = 0;
    bool position_known = false;  // the counters are a reference for the next differences
    int emitted_pads = 0;  // pads connected when pad packets were last produced
  };

  std::vector<input_packet> parse_buttons(input_state &state, const nlohmann::json &message);
  std::vector<input_packet> parse_motion(input_state &state, const nlohmann::json &message);

  // Key-ups, button-ups and a last packet for every connected pad. The
  // browser's "buttons" numbering is left as it was; the next "motion" only
  // sets the reference counters again.
  std::vector<input_packet> release_all_input(input_state &state);

  // An integer or floating-point number, finite, in low..high; else
  // std::invalid_argument "Invalid axis".
  float json_axis(const nlohmann::json &value, float low, float high);

  void emit_pad_packets(input_state &state, std::vector<input_packet> &packets);

}  // namespace browser
