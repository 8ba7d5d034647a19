#include "input/packet_formats.h"

#include <array>
#include <utility>

namespace input {

  namespace {
    constexpr std::array<std::pair<std::uint32_t, std::size_t>, 16> record_sizes {{
      {magic::key_down, key_packet::size},
      {magic::key_up, key_packet::size},
      {magic::mouse_move_abs, abs_mouse_packet::size},
      {magic::mouse_move_rel, rel_mouse_packet::size},
      {magic::mouse_button_down, mouse_button_packet::size},
      {magic::mouse_button_up, mouse_button_packet::size},
      {magic::scroll, scroll_packet::size},
      {magic::multi_controller, controller_packet::size},
      {magic::utf8_text, text_packet::size},
      {magic::hscroll, hscroll_packet::size},
      {magic::touch, touch_packet::size},
      {magic::pen, pen_packet::size},
      {magic::controller_arrival, arrival_packet::size},
      {magic::controller_touch, controller_touch_packet::size},
      {magic::controller_motion, motion_packet::size},
      {magic::controller_battery, battery_packet::size},
    }};
  }  // namespace

  std::optional<std::size_t> record_size(std::uint32_t kind) {
    for (const auto &[known, size] : record_sizes) {
      if (known == kind) {
        return size;
      }
    }
    return std::nullopt;
  }

  bool packet_complete(packet_view packet) {
    if (packet.size() < header_size) {
      return false;
    }
    const auto kind = packet.magic();
    const auto needed = record_size(kind);
    if (!needed) {
      return true;
    }
    if (packet.size() < *needed) {
      return false;
    }
    if (kind == magic::utf8_text) {
      // The size field counts the magic too; one below 4 announces no text at
      // all and is the handler's to ignore.
      const std::uint64_t announced = packet.size_field();
      return announced < 4 || text_packet::text + (announced - 4) <= packet.size();
    }
    return true;
  }

}  // namespace input
