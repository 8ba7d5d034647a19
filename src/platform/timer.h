#pragma once
// Precise sleeping for paced senders, the cursor wake, and the hooks that
// mark stream starts and ends (they have nothing to do on Linux).

#include <cstdint>
#include <memory>

namespace platf {

  class high_precision_timer {
  public:
    high_precision_timer() = default;
    high_precision_timer(const high_precision_timer &) = delete;
    high_precision_timer &operator=(const high_precision_timer &) = delete;
    virtual ~high_precision_timer() = default;

    // Returns at once for 0 or less; a signal does not shorten the sleep.
    virtual void sleep_for(std::int64_t nanoseconds) = 0;
    virtual bool is_valid() = 0;
  };

  std::unique_ptr<high_precision_timer> make_high_precision_timer();

  // When an X11 desktop is captured through KMS or NvFBC with keyboard input
  // on: taps Super, nudges the pointer there and back, then taps Escape.
  void wake_cursor_with_keys();

  // The input synthesis the cursor wake queues its taps and moves through.
  // Input handling sits above the platform layer, so it installs its own when
  // it opens the virtual devices; until then the wake queues nothing.
  struct cursor_wake_input_t {
    void (*keypress_delayed)(std::uint16_t virtual_key, std::int64_t delay_ms) = nullptr;
    void (*mouse_move_delayed)(int dx, int dy, std::int64_t delay_ms) = nullptr;
  };
  void set_cursor_wake_input(const cursor_wake_input_t &input);

  void on_stream_started();
  void on_stream_stopped();

}  // namespace platf
