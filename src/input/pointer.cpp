// Mouse packets: relative and absolute moves, buttons and both wheels.
//
// After absolute input (a touch-driven client) a left release is held back
// for 10 ms: a right press in that window is the client's long-press right
// click, and it is sent whole before the left release.

#include "input/input_state.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/process_objects.h"

namespace input {

  using namespace std::chrono_literals;

  namespace {
    constexpr int left_button = 1;
    constexpr int right_button = 3;
    constexpr int notch = 120;

    platf::absolute_area_t area_of(const touch_port_t &port) {
      return {port.offset_x, port.offset_y, port.env_width, port.env_height};
    }

    void deferred_left_release(const input_ptr &input) {
      auto &shared = shared_input();
      if (shared.mouse_press[left_button]) {
        return;  // pressed again meanwhile: that press's own release follows
      }
      platf::mouse_button(platform_context(), left_button, true);
      shared.mouse_press[left_button] = false;
      input->left_release_task = {};
    }

    // As it comes with high-resolution scrolling; otherwise in whole notches,
    // keeping the rest (with its sign) for the next step.
    void scroll(int amount, int &remainder, void (*wheel)(platf::input_raw_t *, int)) {
      if (config::input.high_resolution_scrolling) {
        wheel(platform_context(), amount);
        return;
      }
      remainder += amount;
      const int notches = remainder / notch * notch;
      remainder -= notches;
      if (notches != 0) {
        wheel(platform_context(), notches);
      }
    }
  }  // namespace

  void handle_rel_mouse_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.mouse) {
      return;
    }
    maybe_kms_cursor_wake_when_capture_ready(*input);
    maybe_kms_cursor_wake_on_first_interaction(*input);
    input->left_release_task.mode = left_release_t::mode_e::disabled;
    platf::mouse_move_relative(platform_context(), packet.be16s(rel_mouse_packet::delta_x),
                               packet.be16s(rel_mouse_packet::delta_y));
  }

  void handle_abs_mouse_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.mouse) {
      return;
    }
    maybe_kms_cursor_wake_when_capture_ready(*input);
    maybe_kms_cursor_wake_on_first_interaction(*input);
    if (input->left_release_task.mode == left_release_t::mode_e::disabled) {
      input->left_release_task.mode = left_release_t::mode_e::none;
    }
    using namespace abs_mouse_packet;
    const auto client_width = packet.be16s(width);
    const auto client_height = packet.be16s(height);
    if (client_width == 0 || client_height == 0) {
      BOOST_LOG(warning_log) << "Client passed invalid dimensions";
      return;
    }
    const auto mapped = map_to_touch_port(
      *input, {static_cast<float>(packet.be16s(x)), static_cast<float>(packet.be16s(y))},
      {static_cast<float>(client_width), static_cast<float>(client_height)});
    if (!mapped) {
      return;
    }
    platf::mouse_move_absolute(platform_context(), area_of(input->touch_port), mapped->x, mapped->y);
  }

  void handle_mouse_button_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.mouse) {
      return;
    }
    const int button = packet.u8(mouse_button_packet::button);
    const bool release = packet.magic() == magic::mouse_button_up;
    auto &shared = shared_input();
    if (button >= 1 && button <= 4) {
      auto &pressed = shared.mouse_press[button];
      if (pressed == !release) {
        return;  // a duplicate
      }
      pressed = !release;
      auto &left_release = input->left_release_task;
      if (release) {
        maybe_kms_cursor_wake_on_first_interaction(*input);
        if (button == left_button && left_release.mode == left_release_t::mode_e::none) {
          left_release.task =
            process_task_pool.pushDelayed([input] { deferred_left_release(input); }, 10ms).task_id;
          left_release.mode = left_release_t::mode_e::pending;
          return;
        }
      }
      else if (button == right_button && left_release.mode == left_release_t::mode_e::pending) {
        platf::mouse_button(platform_context(), right_button, false);
        platf::mouse_button(platform_context(), right_button, true);
        pressed = false;
        return;
      }
    }
    else if (release) {
      maybe_kms_cursor_wake_on_first_interaction(*input);
    }
    platf::mouse_button(platform_context(), button, release);
  }

  void handle_scroll_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.mouse) {
      return;
    }
    scroll(packet.be16s(scroll_packet::amount1), input->vscroll_remainder, platf::mouse_scroll_vertical);
  }

  void handle_hscroll_packet(const input_ptr &input, packet_view packet) {
    if (!config::input.mouse) {
      return;
    }
    scroll(packet.be16s(hscroll_packet::amount), input->hscroll_remainder, platf::mouse_scroll_horizontal);
  }

  void release_pressed_buttons() {
    auto &pressed = shared_input().mouse_press;
    for (int button = 1; button <= 4; ++button) {
      if (pressed[button]) {
        platf::mouse_button(platform_context(), button, true);
        pressed[button] = false;
      }
    }
  }

  void synthesize_mouse_move_delayed(int dx, int dy, std::int64_t delay_ms) {
    if (!config::input.mouse) {
      return;
    }
    auto move = [dx, dy] {
      if (config::input.mouse) {
        platf::mouse_move_relative(platform_context(), dx, dy);
      }
    };
    if (delay_ms < 1) {
      process_task_pool.push(move);
    }
    else {
      process_task_pool.pushDelayed(move, std::chrono::milliseconds {delay_ms});
    }
  }

}  // namespace input
