// Packets that piled up while the worker was busy: moves and scroll steps are
// summed, positions, touches, pen moves, unchanged pad states and motion
// samples collapse to the newest. Presses, releases, text, arrivals and
// battery reports are never merged, so none of them is lost.

#include "input/input_state.h"

#include <algorithm>
#include <limits>

namespace input {

  namespace {
    bool fits_int16(int value) {
      return value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
    }

    merge_result take_later(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later,
                            std::size_t record_bytes) {
      std::copy_n(later.begin(), record_bytes, current.begin());
      return merge_result::merged;
    }

    bool hover_or_move(std::uint8_t event_type) {
      return event_type == 0 || event_type == 3;
    }

    merge_result merge_rel_mouse(std::vector<std::uint8_t> &current, packet_view now, packet_view next) {
      using namespace rel_mouse_packet;
      const int x = now.be16s(delta_x) + next.be16s(delta_x);
      const int y = now.be16s(delta_y) + next.be16s(delta_y);
      if (!fits_int16(x) || !fits_int16(y)) {
        return merge_result::stop;
      }
      store_be16s(current, delta_x, static_cast<std::int16_t>(x));
      store_be16s(current, delta_y, static_cast<std::int16_t>(y));
      return merge_result::merged;
    }

    merge_result merge_scroll(std::vector<std::uint8_t> &current, packet_view now, packet_view next) {
      const int sum = now.be16s(scroll_packet::amount1) + next.be16s(scroll_packet::amount1);
      if (!fits_int16(sum)) {
        return merge_result::stop;
      }
      store_be16s(current, scroll_packet::amount1, static_cast<std::int16_t>(sum));
      store_be16s(current, scroll_packet::amount2, static_cast<std::int16_t>(sum));
      return merge_result::merged;
    }

    merge_result merge_hscroll(std::vector<std::uint8_t> &current, packet_view now, packet_view next) {
      const int sum = now.be16s(hscroll_packet::amount) + next.be16s(hscroll_packet::amount);
      if (!fits_int16(sum)) {
        return merge_result::stop;
      }
      store_be16s(current, hscroll_packet::amount, static_cast<std::int16_t>(sum));
      return merge_result::merged;
    }

    merge_result merge_abs_mouse(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later,
                                 packet_view now, packet_view next) {
      using namespace abs_mouse_packet;
      if (now.be16s(width) != next.be16s(width) || now.be16s(height) != next.be16s(height)) {
        return merge_result::stop;
      }
      return take_later(current, later, size);
    }

    merge_result merge_controller(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later,
                                  packet_view now, packet_view next) {
      using namespace controller_packet;
      if (now.le16(active_gamepad_mask) != next.le16(active_gamepad_mask)) {
        return merge_result::stop;
      }
      if (now.le16(controller_number) != next.le16(controller_number)) {
        return merge_result::keep_looking;
      }
      if (now.le16(button_flags) != next.le16(button_flags) || now.le16(button_flags2) != next.le16(button_flags2)) {
        return merge_result::stop;
      }
      return take_later(current, later, size);
    }

    merge_result merge_touch(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later,
                             packet_view now, packet_view next) {
      using namespace touch_packet;
      if (!hover_or_move(now.u8(event_type)) || !hover_or_move(next.u8(event_type))) {
        return merge_result::stop;
      }
      if (now.le32(pointer_id) != next.le32(pointer_id)) {
        return merge_result::keep_looking;
      }
      if (now.u8(event_type) != next.u8(event_type)) {
        return merge_result::stop;
      }
      return take_later(current, later, size);
    }

    merge_result merge_pen(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later,
                           packet_view now, packet_view next) {
      using namespace pen_packet;
      if (!hover_or_move(now.u8(event_type)) || now.u8(event_type) != next.u8(event_type) ||
          now.u8(pen_buttons) != next.u8(pen_buttons) || now.u8(tool_type) != next.u8(tool_type)) {
        return merge_result::stop;
      }
      return take_later(current, later, size);
    }

    merge_result merge_controller_touch(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later,
                                        packet_view now, packet_view next) {
      using namespace controller_touch_packet;
      if (!hover_or_move(now.u8(event_type))) {
        return merge_result::stop;
      }
      if (now.u8(controller_number) != next.u8(controller_number)) {
        return merge_result::keep_looking;
      }
      if (!hover_or_move(next.u8(event_type))) {
        return merge_result::stop;
      }
      if (now.le32(pointer_id) != next.le32(pointer_id)) {
        return merge_result::keep_looking;
      }
      if (now.u8(event_type) != next.u8(event_type)) {
        return merge_result::stop;
      }
      return take_later(current, later, size);
    }

    merge_result merge_motion(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later,
                              packet_view now, packet_view next) {
      using namespace motion_packet;
      if (now.u8(controller_number) != next.u8(controller_number) || now.u8(motion_type) != next.u8(motion_type)) {
        return merge_result::keep_looking;
      }
      return take_later(current, later, size);
    }
  }  // namespace

  merge_result merge_packets(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later) {
    const packet_view now {current};
    const packet_view next {later};
    // An incomplete later packet is never read: it stays queued for its own
    // task, which drops it.
    if (next.size() < header_size || next.magic() != now.magic() || !packet_complete(next)) {
      return merge_result::stop;
    }
    switch (now.magic()) {
      case magic::mouse_move_rel:
        return merge_rel_mouse(current, now, next);
      case magic::scroll:
        return merge_scroll(current, now, next);
      case magic::hscroll:
        return merge_hscroll(current, now, next);
      case magic::mouse_move_abs:
        return merge_abs_mouse(current, later, now, next);
      case magic::multi_controller:
        return merge_controller(current, later, now, next);
      case magic::touch:
        return merge_touch(current, later, now, next);
      case magic::pen:
        return merge_pen(current, later, now, next);
      case magic::controller_touch:
        return merge_controller_touch(current, later, now, next);
      case magic::controller_motion:
        return merge_motion(current, later, now, next);
      default:
        return merge_result::stop;
    }
  }

}  // namespace input
