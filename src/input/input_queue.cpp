// A session's input queue: packets are appended by the network threads and
// worked off one task at a time on the task-pool worker, where each task
// takes the oldest packet, merges what may join it and dispatches it.

#include "input/input_state.h"

#include "foundation/logging.h"
#include "foundation/process_objects.h"
#include "platform/timer.h"

#include <array>

namespace input {

  using namespace std::chrono_literals;

  namespace {
    // A context still held at exit goes with the holder.
    platf::input_context_t &platform_holder() {
      static platf::input_context_t holder;
      return holder;
    }

    class platform_input_guard: public platf::deinit_t {
    public:
      ~platform_input_guard() override { platform_holder().reset(); }
    };

    using handler_t = void (*)(const input_ptr &, packet_view);

    constexpr std::array<std::pair<std::uint32_t, handler_t>, 16> handlers {{
      {magic::key_down, handle_key_packet},
      {magic::key_up, handle_key_packet},
      {magic::mouse_move_abs, handle_abs_mouse_packet},
      {magic::mouse_move_rel, handle_rel_mouse_packet},
      {magic::mouse_button_down, handle_mouse_button_packet},
      {magic::mouse_button_up, handle_mouse_button_packet},
      {magic::scroll, handle_scroll_packet},
      {magic::multi_controller, handle_multi_controller_packet},
      {magic::utf8_text, handle_text_packet},
      {magic::hscroll, handle_hscroll_packet},
      {magic::touch, handle_touch_packet},
      {magic::pen, handle_pen_packet},
      {magic::controller_arrival, handle_controller_arrival_packet},
      {magic::controller_touch, handle_controller_touch_packet},
      {magic::controller_motion, handle_controller_motion_packet},
      {magic::controller_battery, handle_controller_battery_packet},
    }};

    void dispatch(const input_ptr &input, packet_view packet) {
      const auto kind = packet.magic();
      for (const auto &[known, handle] : handlers) {
        if (known == kind) {
          handle(input, packet);
          return;
        }
      }
    }

    void log_incomplete(packet_view packet) {
      if (packet.size() < header_size) {
        BOOST_LOG(debug_log) << "Dropping input packet shorter than its header: [" << packet.size() << "] bytes";
        return;
      }
      BOOST_LOG(debug_log) << "Dropping incomplete input packet of kind [0x" << upper_hex(packet.magic(), 8) << "]: ["
                           << packet.size() << "] bytes";
    }
  }  // namespace

  shared_input_t &shared_input() {
    static shared_input_t state;
    return state;
  }

  platf::input_raw_t *platform_context() {
    return platform_holder().get();
  }

  input_t::input_t(safe::mail_event_t<touch_port_t> touch_port_event, platf::feedback_queue_t feedback_queue,
                   std::unique_ptr<platf::client_input_raw_t> client_context):
      client_context(std::move(client_context)),
      first_interaction_deadline(std::chrono::steady_clock::now() + 10s),
      touch_port_event(std::move(touch_port_event)),
      feedback_queue(std::move(feedback_queue)) {}

  input_t::~input_t() {
    pending_packets.clear();
    touch_port_event.reset();
    feedback_queue.reset();
    client_context.reset();
    // The global slots are the worker's to give back.
    for (const auto &gamepad : gamepads) {
      if (gamepad.id >= 0) {
        process_task_pool.push([slot = gamepad.id] { free_gamepad_slot(slot); });
      }
    }
  }

  input_ptr alloc(const safe::mail_t &mail) {
    auto feedback_queue = mail->get_or_create_queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
    auto touch_port_event = mail->get_or_create_event<touch_port_t>("touch_port");
    auto input = std::make_shared<input_t>(std::move(touch_port_event), std::move(feedback_queue),
                                           platf::make_client_input_context(platform_context()));
    // A nudge there and back shows the desktop a pointer it may have hidden.
    process_task_pool.pushDelayed(
      [] {
        platf::mouse_move_relative(platform_context(), 1, 1);
        platf::mouse_move_relative(platform_context(), -1, -1);
      },
      100ms);
    schedule_kms_cursor_wake_when_capture_ready(input, 0);
    return input;
  }

  void enqueue_packet(const input_ptr &input, std::vector<std::uint8_t> packet) {
    {
      std::lock_guard lock {input->pending_lock};
      input->pending_packets.push_back(std::move(packet));
    }
    process_task_pool.push(process_next_packet, input);
  }

  void process_next_packet(input_ptr input) {
    std::vector<std::uint8_t> current;
    bool complete;
    {
      std::lock_guard lock {input->pending_lock};
      auto &pending = input->pending_packets;
      if (pending.empty()) {
        return;  // an earlier task merged this task's packet
      }
      current = std::move(pending.front());
      pending.pop_front();
      complete = packet_complete(packet_view {current});
      for (auto later = pending.begin(); complete && later != pending.end();) {
        const auto result = merge_packets(current, *later);
        if (result == merge_result::merged) {
          later = pending.erase(later);
        }
        else if (result == merge_result::keep_looking) {
          ++later;
        }
        else {
          break;
        }
      }
    }
    const packet_view packet {current};
    if (!complete) {
      log_incomplete(packet);
      return;
    }
    print_packet(packet);
    dispatch(input, packet);
  }

  void reset(const input_ptr &input) {
    // The handles and the press state belong to the worker; reading them
    // here could race with a handler changing them.
    process_task_pool.push([input] {
      auto &shared = shared_input();
      if (shared.key_repeat_task) {
        process_task_pool.cancel_delayed(std::exchange(shared.key_repeat_task, nullptr));
      }
      auto &left_release = input->left_release_task;
      if (left_release.mode == left_release_t::mode_e::pending) {
        // The client has let go of the left button already; the release held
        // back for it must still reach the desktop.
        if (process_task_pool.cancel_delayed(left_release.task) && !shared.mouse_press[1]) {
          platf::mouse_button(platform_context(), 1, true);
        }
        left_release = {};
      }
      release_pressed_buttons();
      release_pressed_keys();
    });
  }

  std::unique_ptr<platf::deinit_t> open_platform_input() {
    auto &holder = platform_holder();
    holder.reset();
    holder.reset(platf::make_input_context());
    platf::set_cursor_wake_input({synthesize_keypress_delayed, synthesize_mouse_move_delayed});
    return std::make_unique<platform_input_guard>();
  }

}  // namespace input
