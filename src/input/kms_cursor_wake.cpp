// A few cursor wakes per session: once capture has started (polled after
// the session starts, and checked by every move), again two seconds later,
// and on the first interaction within ten seconds of the start. Whether a
// wake applies to this capture at all is the platform's call.

#include "input/input_state.h"

#include "foundation/process_objects.h"
#include "platform/timer.h"

namespace input {

  using namespace std::chrono_literals;

  namespace {
    constexpr int last_capture_ready_attempt = 20;

    void wake_if_alive(const std::weak_ptr<input_t> &weak) {
      if (weak.lock()) {
        platf::wake_cursor_with_keys();
      }
    }
  }  // namespace

  void schedule_kms_cursor_wake_when_capture_ready(std::weak_ptr<input_t> weak, int attempt) {
    process_task_pool.pushDelayed(
      [weak = std::move(weak), attempt] {
        auto input = weak.lock();
        if (!input) {
          return;
        }
        maybe_kms_cursor_wake_when_capture_ready(*input);
        if (input->kms_wake_pending && attempt < last_capture_ready_attempt) {
          schedule_kms_cursor_wake_when_capture_ready(weak, attempt + 1);
        }
      },
      100ms);
  }

  void maybe_kms_cursor_wake_when_capture_ready(input_t &input) {
    if (!input.kms_wake_pending || !refresh_touch_port(input)) {
      return;
    }
    if (input.kms_wake_pending.exchange(false)) {
      platf::wake_cursor_with_keys();
      // The tasks get only a weak reference; the session's input may end first.
      process_task_pool.pushDelayed([weak = input.weak_from_this()] { wake_if_alive(weak); }, 2s);
    }
  }

  void maybe_kms_cursor_wake_on_first_interaction(input_t &input) {
    if (!input.first_interaction_wake_pending || !refresh_touch_port(input)) {
      return;
    }
    if (std::chrono::steady_clock::now() > input.first_interaction_deadline) {
      input.first_interaction_wake_pending = false;
      return;
    }
    if (input.first_interaction_wake_pending.exchange(false)) {
      process_task_pool.push([weak = input.weak_from_this()] { wake_if_alive(weak); });
    }
  }

}  // namespace input
