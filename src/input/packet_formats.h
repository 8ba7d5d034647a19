#pragma once
// The client input packets: an 8-byte header (size of what follows,
// big-endian; the kind's magic, little-endian) and a fixed record per kind.
// Every field is read through packet_view, whose loads are checked against
// the bytes that arrived.

#include "foundation/wire_bytes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace input {

  namespace magic {
    inline constexpr std::uint32_t key_down = 0x03;
    inline constexpr std::uint32_t key_up = 0x04;
    inline constexpr std::uint32_t mouse_move_abs = 0x05;
    inline constexpr std::uint32_t mouse_move_rel = 0x07;
    inline constexpr std::uint32_t mouse_button_down = 0x08;
    inline constexpr std::uint32_t mouse_button_up = 0x09;
    inline constexpr std::uint32_t scroll = 0x0A;
    inline constexpr std::uint32_t multi_controller = 0x0C;
    inline constexpr std::uint32_t utf8_text = 0x17;
    inline constexpr std::uint32_t hscroll = 0x55000001;
    inline constexpr std::uint32_t touch = 0x55000002;
    inline constexpr std::uint32_t pen = 0x55000003;
    inline constexpr std::uint32_t controller_arrival = 0x55000004;
    inline constexpr std::uint32_t controller_touch = 0x55000005;
    inline constexpr std::uint32_t controller_motion = 0x55000006;
    inline constexpr std::uint32_t controller_battery = 0x55000007;
  }  // namespace magic

  inline constexpr std::size_t header_size = 8;

  // Field offsets from the start of the packet, per record.
  namespace key_packet {
    inline constexpr std::size_t flags = 8, key_code = 9, modifiers = 11, size = 14;
  }
  namespace abs_mouse_packet {
    inline constexpr std::size_t x = 8, y = 10, width = 14, height = 16, size = 18;
  }
  namespace rel_mouse_packet {
    inline constexpr std::size_t delta_x = 8, delta_y = 10, size = 12;
  }
  namespace mouse_button_packet {
    inline constexpr std::size_t button = 8, size = 9;
  }
  namespace scroll_packet {
    inline constexpr std::size_t amount1 = 8, amount2 = 10, size = 14;
  }
  namespace controller_packet {
    inline constexpr std::size_t controller_number = 10, active_gamepad_mask = 12, button_flags = 16,
                                 left_trigger = 18, right_trigger = 19, left_stick_x = 20, left_stick_y = 22,
                                 right_stick_x = 24, right_stick_y = 26, button_flags2 = 30, size = 34;
  }
  namespace text_packet {
    inline constexpr std::size_t text = 8, size = 8;
  }
  namespace hscroll_packet {
    inline constexpr std::size_t amount = 8, size = 10;
  }
  namespace touch_packet {
    inline constexpr std::size_t event_type = 8, rotation = 10, pointer_id = 12, x = 16, y = 20,
                                 pressure_or_distance = 24, contact_area_major = 28, contact_area_minor = 32,
                                 size = 36;
  }
  namespace pen_packet {
    inline constexpr std::size_t event_type = 8, tool_type = 9, pen_buttons = 10, x = 12, y = 16,
                                 pressure_or_distance = 20, rotation = 24, tilt = 26, contact_area_major = 28,
                                 contact_area_minor = 32, size = 36;
  }
  namespace arrival_packet {
    inline constexpr std::size_t controller_number = 8, type = 9, capabilities = 10, supported_button_flags = 12,
                                 size = 16;
  }
  namespace controller_touch_packet {
    inline constexpr std::size_t controller_number = 8, event_type = 9, pointer_id = 12, x = 16, y = 20,
                                 pressure = 24, size = 28;
  }
  namespace motion_packet {
    inline constexpr std::size_t controller_number = 8, motion_type = 9, x = 12, y = 16, z = 20, size = 24;
  }
  namespace battery_packet {
    inline constexpr std::size_t controller_number = 8, battery_state = 9, battery_percentage = 10, size = 11;
  }

  // Bytes the host reads of a kind's packet, header included; the text
  // packet's minimum. Nothing for a magic the host does not know.
  std::optional<std::size_t> record_size(std::uint32_t magic);

  class packet_view {
  public:
    explicit packet_view(std::span<const std::uint8_t> bytes): bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    std::uint32_t size_field() const { return byte_order::load_be32(at(0, 4)); }
    std::uint32_t magic() const { return byte_order::load_le32(at(4, 4)); }

    std::uint8_t u8(std::size_t offset) const { return *at(offset, 1); }
    std::uint16_t le16(std::size_t offset) const { return byte_order::load_le16(at(offset, 2)); }
    std::int16_t le16s(std::size_t offset) const { return static_cast<std::int16_t>(le16(offset)); }
    std::int16_t be16s(std::size_t offset) const {
      return static_cast<std::int16_t>(byte_order::load_be<2>(at(offset, 2)));
    }
    std::uint32_t le32(std::size_t offset) const { return byte_order::load_le32(at(offset, 4)); }
    float le_float(std::size_t offset) const { return std::bit_cast<float>(le32(offset)); }

  private:
    const std::uint8_t *at(std::size_t offset, std::size_t length) const {
      if (offset > bytes_.size() || length > bytes_.size() - offset) {
        throw std::out_of_range("input packet field beyond the received bytes");
      }
      return bytes_.data() + offset;
    }

    std::span<const std::uint8_t> bytes_;
  };

  // Whether the packet holds every byte its kind's handler reads: the whole
  // record, and for text the bytes its size field announces. Unknown kinds
  // with a whole header count as complete (they are dropped later, silently).
  bool packet_complete(packet_view packet);

  // In-place writes of the merged sums.
  inline void store_be16s(std::vector<std::uint8_t> &packet, std::size_t offset, std::int16_t value) {
    if (offset + 2 > packet.size()) {
      throw std::out_of_range("input packet field beyond the received bytes");
    }
    byte_order::store_be16(packet.data() + offset, static_cast<std::uint16_t>(value));
  }

}  // namespace input
