#pragma once
// A session's input state, the input state all sessions share, and the
// handlers the packets are dispatched to. Everything here but the pending
// packet list is touched only on the task-pool worker.

#include "foundation/mail.h"
#include "foundation/task_pool.h"
#include "input/input.h"
#include "input/packet_formats.h"
#include "input/touch_port.h"
#include "platform/input.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace input {

  struct gamepad_t {
    platf::pad_state_t state {};  // the last state sent to the pad
    task_pool_util::task_id_t back_button_task;
    std::int32_t id = -1;  // the global slot, -1 when none
    // Back is kept up in the states sent until the client lets go of it.
    bool back_button_forced_released = false;
  };

  // What a session's left-button release waits on. After absolute input a left
  // release is held back briefly; relative input (games) turns that off.
  struct left_release_t {
    enum class mode_e { none, disabled, pending };
    mode_e mode = mode_e::none;
    // Meaningful while pending; it may name a task that has already run.
    task_pool_util::task_id_t task;
  };

  // Client modifier groups, as kept in `shortcut_flags`.
  inline constexpr int shortcut_ctrl = 1;
  inline constexpr int shortcut_alt = 2;
  inline constexpr int shortcut_shift = 4;
  inline constexpr int all_shortcut_modifiers = shortcut_ctrl | shortcut_alt | shortcut_shift;

  inline constexpr int gamepad_slots = 16;

  struct input_t: std::enable_shared_from_this<input_t> {
    input_t(safe::mail_event_t<touch_port_t> touch_port_event, platf::feedback_queue_t feedback_queue,
            std::unique_ptr<platf::client_input_raw_t> client_context);
    ~input_t();
    input_t(const input_t &) = delete;
    input_t &operator=(const input_t &) = delete;

    int shortcut_flags = 0;
    std::array<gamepad_t, gamepad_slots> gamepads;
    std::unique_ptr<platf::client_input_raw_t> client_context;

    std::atomic<bool> kms_wake_pending {true};
    std::atomic<bool> first_interaction_wake_pending {true};
    std::chrono::steady_clock::time_point first_interaction_deadline;

    safe::mail_event_t<touch_port_t> touch_port_event;
    platf::feedback_queue_t feedback_queue;

    std::list<std::vector<std::uint8_t>> pending_packets;
    std::mutex pending_lock;

    left_release_t left_release_task;
    // Unusable until the video side posts a real one: its sizes are zero.
    touch_port_t touch_port {.client_offset_x = 1.0f};
    int vscroll_remainder = 0;
    int hscroll_remainder = 0;
  };

  // Shared by every session.
  struct shared_input_t {
    // Key id (flags in bits 0-7, virtual-key code in bits 8-15) -> pressed.
    std::unordered_map<std::uint32_t, bool> key_press_map;
    task_pool_util::task_id_t key_repeat_task;
    // Buttons 1 to 4 (left, middle, right, side); index 0 is unused.
    std::array<bool, 5> mouse_press {};
    // Bit g while global gamepad slot g holds a pad.
    std::uint16_t gamepad_mask = 0;
  };

  shared_input_t &shared_input();
  // The context of open_platform_input, or null before and after it.
  platf::input_raw_t *platform_context();

  using input_ptr = std::shared_ptr<input_t>;

  enum class merge_result { merged = 0, keep_looking = 1, stop = 2 };

  // Folds `later` into `current` when their kinds allow it; both are complete.
  merge_result merge_packets(std::vector<std::uint8_t> &current, const std::vector<std::uint8_t> &later);
  // Upper-case, zero-padded to `digits`.
  std::string upper_hex(std::uint32_t value, int digits);
  // The packet's fields at debug level (verbose for the frequent pad kinds).
  void print_packet(packet_view packet);
  // One task's work: the oldest pending packet, merged with what may join it.
  void process_next_packet(input_ptr input);

  // Keyboard and text.
  void handle_key_packet(const input_ptr &input, packet_view packet);
  void handle_text_packet(const input_ptr &input, packet_view packet);
  std::uint16_t remap_key(std::uint16_t virtual_key);
  bool is_modifier_key(std::uint16_t virtual_key);
  int apply_shortcut(std::uint16_t virtual_key);
  void send_key_with_modifiers(std::uint16_t virtual_key, bool release, std::uint8_t flags,
                               std::uint8_t synthetic_modifiers);
  // Releases every key the press map holds down, as the key-up path does.
  void release_pressed_keys();

  // Pointer, touch and pen.
  void handle_rel_mouse_packet(const input_ptr &input, packet_view packet);
  void handle_abs_mouse_packet(const input_ptr &input, packet_view packet);
  void handle_mouse_button_packet(const input_ptr &input, packet_view packet);
  void handle_scroll_packet(const input_ptr &input, packet_view packet);
  void handle_hscroll_packet(const input_ptr &input, packet_view packet);
  void handle_touch_packet(const input_ptr &input, packet_view packet);
  void handle_pen_packet(const input_ptr &input, packet_view packet);
  // Releases buttons 1 to 4 where the shared state holds them down.
  void release_pressed_buttons();

  // Clients send 0..1; anything else, NaN included, is pulled into range.
  inline float clamp_unit(float value) {
    return value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
  }

  struct point_t {
    float x;
    float y;
  };
  // A point of the client's view in pixels of the captured display.
  std::optional<point_t> map_to_touch_port(input_t &input, point_t point, point_t client_size);
  // The contact ellipse's axes scaled by different factors along x and y.
  point_t contact_area_extent(float major, float minor, std::uint16_t rotation, point_t scale);

  void schedule_kms_cursor_wake_when_capture_ready(std::weak_ptr<input_t> input, int attempt);
  void maybe_kms_cursor_wake_when_capture_ready(input_t &input);
  void maybe_kms_cursor_wake_on_first_interaction(input_t &input);
  // Takes a newly posted touch port; true when the one held is usable.
  bool refresh_touch_port(input_t &input);

  // Gamepads.
  void handle_multi_controller_packet(const input_ptr &input, packet_view packet);
  void handle_controller_arrival_packet(const input_ptr &input, packet_view packet);
  void handle_controller_touch_packet(const input_ptr &input, packet_view packet);
  void handle_controller_motion_packet(const input_ptr &input, packet_view packet);
  void handle_controller_battery_packet(const input_ptr &input, packet_view packet);
  void free_gamepad_slot(int global_index);

}  // namespace input
