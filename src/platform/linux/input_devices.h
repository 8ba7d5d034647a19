#pragma once
// The records behind the platform input contexts: each device field holds the
// device or the text of why it could not be made, exactly as its factory
// answered.

#include "platform/input.h"

#include <vinput/vinput.h>

#include <array>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace platf {

  inline constexpr int max_gamepads = 16;

  // The device a result holds, or null.
  template <class T>
  T *device_of(vinput::Result<T> &result) {
    return std::get_if<0>(&result);
  }

  template <class T>
  const std::string *error_of(const vinput::Result<T> &result) {
    return std::get_if<1>(&result);
  }

  using joypad_variant = std::variant<vinput::XboxOneJoypad, vinput::SwitchJoypad, vinput::PS5Joypad>;

  // One occupied gamepad slot. The pad's callbacks hold the state too, so it
  // lives until the pad and its threads are gone.
  struct joypad_state {
    std::unique_ptr<joypad_variant> joypad;
    gamepad_feedback_msg_t last_rumble {};
    gamepad_feedback_msg_t last_rgb_led {};
  };

  struct input_raw_t {
    input_raw_t(vinput::Result<vinput::Mouse> mouse, vinput::Result<vinput::Keyboard> keyboard):
        mouse(std::move(mouse)), keyboard(std::move(keyboard)), gamepads(max_gamepads) {}

    vinput::Result<vinput::Mouse> mouse;
    vinput::Result<vinput::Keyboard> keyboard;
    // Sized once; an empty pointer is a free slot.
    std::vector<std::shared_ptr<joypad_state>> gamepads;
  };

  class session_devices_t final: public client_input_raw_t {
  public:
    session_devices_t(input_raw_t *global, vinput::Result<vinput::TouchScreen> touch,
                      vinput::Result<vinput::PenTablet> pen):
        global(global), touch(std::move(touch)), pen(std::move(pen)) {}

    input_raw_t *global;
    // Declared in creation order; the pen tablet goes first.
    vinput::Result<vinput::TouchScreen> touch;
    vinput::Result<vinput::PenTablet> pen;
  };

  // Every session context on this platform is one of these.
  inline session_devices_t *session_devices(client_input_raw_t *context) {
    return static_cast<session_devices_t *>(context);
  }

  // A device definition of one of the host's own devices.
  inline vinput::DeviceDefinition definition(const char *name, std::uint16_t vendor, std::uint16_t product,
                                             std::uint16_t version) {
    return {name, vendor, product, version, {}, {}};
  }

  namespace gamepad {
    // 0 when the pad exists and sits in its slot; -1 (slot unchanged) otherwise.
    int alloc(input_raw_t *context, const gamepad_id_t &id, const gamepad_arrival_t &arrival,
              feedback_queue_t feedback_queue);
  }  // namespace gamepad

  vinput::Result<vinput::XboxOneJoypad> make_xbox_pad();
  vinput::Result<vinput::SwitchJoypad> make_switch_pad();
  // The slot decides the DualSense's address (a negative one gives none).
  vinput::Result<vinput::PS5Joypad> make_ds5_pad(int global_index);

  // Motor levels of mixed effects can leave the 16-bit range either way.
  std::uint16_t saturate_rumble(std::int64_t level);

  // The pad callbacks that queue feedback for the client's controller; rumble
  // and light-bar colours that repeat the last one queued are not sent again.
  vinput::RumbleCallback rumble_feedback(feedback_queue_t queue, std::uint16_t pad_number,
                                         std::shared_ptr<joypad_state> state);
  vinput::PS5Joypad::LedCallback led_feedback(feedback_queue_t queue, std::uint16_t pad_number,
                                              std::shared_ptr<joypad_state> state);
  vinput::PS5Joypad::TriggerEffectCallback trigger_effect_feedback(feedback_queue_t queue, std::uint16_t pad_number);

}  // namespace platf
