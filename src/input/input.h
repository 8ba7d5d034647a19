#pragma once
// Client input: the stream session transport and the browser bridge hand
// every raw input packet of a session here; the packets are decoded, merged
// and dispatched to the virtual devices one by one on the task-pool worker.

#include "foundation/deinit.h"
#include "foundation/mail.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace input {

  struct input_t;

  // A session's input state, made from the session's mail hub.
  std::shared_ptr<input_t> alloc(const safe::mail_t &mail);

  // From any thread: queues the packet (moved, not inspected) and one task for it.
  void enqueue_packet(const std::shared_ptr<input_t> &input, std::vector<std::uint8_t> packet);

  // At the end of a stream: stops key repeat and a held-back left release, and
  // lets go of every button and key still down.
  void reset(const std::shared_ptr<input_t> &input);

  // The process-wide virtual mouse, keyboard and gamepad slots, until the
  // returned guard goes.
  std::unique_ptr<platf::deinit_t> open_platform_input();

  // True when no pad type besides "auto" can be made on this host.
  bool gamepads_unavailable();

  // Press and release of a virtual key, after the delay (at once below 1 ms).
  void synthesize_keypress_delayed(std::uint16_t virtual_key, std::int64_t delay_ms);
  // A relative pointer move, after the delay (at once below 1 ms).
  void synthesize_mouse_move_delayed(int dx, int dy, std::int64_t delay_ms);

}  // namespace input
