#pragma once
// The platform input interface: the process-wide context (mouse, keyboard,
// 16 gamepad slots) and the per-session context (touch screen, pen tablet),
// and the operations input handling drives them with, in the client's units.
// Every operation runs on the task-pool worker; one whose device is missing
// returns at once.

#include "foundation/deinit.h"
#include "foundation/mail.h"
#include "platform/gamepad_feedback.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platf {

  struct input_raw_t;

  // A session's own devices (touch screen, pen tablet); their release undoes them.
  class client_input_raw_t: public deinit_t {};

  using feedback_queue_t = safe::mail_queue_t<gamepad_feedback_msg_t>;

  struct gamepad_id_t {
    std::int32_t global_index {};  // 0 to 15
    std::uint8_t client_relative_index {};  // the client's controller number
  };

  struct gamepad_arrival_t {
    std::uint8_t type {};  // 1 Xbox, 2 PlayStation, 3 Nintendo, else unknown
    std::uint16_t capabilities {};
    std::uint32_t supported_buttons {};
  };

  inline constexpr std::uint16_t pad_capability_touchpad = 0x08;
  inline constexpr std::uint16_t pad_capability_accelerometer = 0x10;
  inline constexpr std::uint16_t pad_capability_gyroscope = 0x20;
  inline constexpr std::uint16_t pad_capability_rgb_led = 0x80;

  // In host pixels: where the captured display sits and the whole desktop's size.
  struct absolute_area_t {
    std::int32_t offset_x {};
    std::int32_t offset_y {};
    std::int32_t width {};
    std::int32_t height {};
  };

  inline constexpr std::uint16_t rotation_unknown = 0xFFFF;
  inline constexpr std::uint8_t tilt_unknown = 0xFF;

  struct touch_sample_t {
    std::uint8_t event_type {};
    std::uint16_t rotation {};  // degrees 0 to 359, or rotation_unknown
    std::uint32_t pointer_id {};
    float x {};  // 0 to 1 across the desktop
    float y {};
    float pressure_or_distance {};
    float contact_area_major {};
    float contact_area_minor {};
  };

  struct pen_sample_t {
    std::uint8_t event_type {};
    std::uint8_t tool_type {};
    std::uint8_t pen_buttons {};
    std::uint8_t tilt {};  // degrees, or tilt_unknown
    std::uint16_t rotation {};
    float x {};
    float y {};
    float pressure_or_distance {};
    float contact_area_major {};
    float contact_area_minor {};
  };

  struct pad_state_t {
    std::uint32_t button_flags {};
    std::uint8_t lt {};
    std::uint8_t rt {};
    std::int16_t ls_x {};
    std::int16_t ls_y {};
    std::int16_t rs_x {};
    std::int16_t rs_y {};
  };

  struct pad_touch_sample_t {
    gamepad_id_t id {};
    std::uint8_t event_type {};
    std::uint32_t pointer_id {};
    float x {};
    float y {};
    float pressure {};
  };

  struct pad_motion_sample_t {
    gamepad_id_t id {};
    std::uint8_t motion_type {};  // 1 accelerometer, 2 gyroscope (degrees per second)
    float x {};
    float y {};
    float z {};
  };

  struct pad_battery_sample_t {
    gamepad_id_t id {};
    std::uint8_t state {};
    std::uint8_t percentage {};  // 0xFF when unknown
  };

  struct gamepad_type_entry_t {
    std::string name;
    bool enabled;
    std::string reason;  // why it is disabled; empty when enabled or never tried
  };

  // Never null; devices that could not be made are warned about here, once.
  input_raw_t *make_input_context();
  void free_input_context(input_raw_t *context);

  struct input_context_deleter {
    void operator()(input_raw_t *context) const { free_input_context(context); }
  };
  using input_context_t = std::unique_ptr<input_raw_t, input_context_deleter>;
  std::unique_ptr<client_input_raw_t> make_client_input_context(input_raw_t *context);

  void mouse_move_relative(input_raw_t *context, int dx, int dy);
  void mouse_move_absolute(input_raw_t *context, const absolute_area_t &area, float x, float y);
  void mouse_button(input_raw_t *context, int button, bool release);
  void mouse_scroll_vertical(input_raw_t *context, int amount);
  void mouse_scroll_horizontal(input_raw_t *context, int amount);
  void keyboard_key(input_raw_t *context, std::uint16_t key_code, bool release, std::uint8_t flags);
  void keyboard_type_text(input_raw_t *context, const char *utf8, int length);

  void touch_event(client_input_raw_t *context, const absolute_area_t &area, const touch_sample_t &sample);
  void pen_event(client_input_raw_t *context, const absolute_area_t &area, const pen_sample_t &sample);

  // `global_index` is 0 to 15; release only an occupied slot.
  int gamepad_create(input_raw_t *context, const gamepad_id_t &id, const gamepad_arrival_t &arrival,
                     const feedback_queue_t &feedback_queue);
  void gamepad_state(input_raw_t *context, int global_index, const pad_state_t &state);
  void gamepad_touch_event(input_raw_t *context, const pad_touch_sample_t &touch);
  void gamepad_motion_event(input_raw_t *context, const pad_motion_sample_t &motion);
  void gamepad_battery_event(input_raw_t *context, const pad_battery_sample_t &battery);
  void gamepad_release(input_raw_t *context, int global_index);

  // "auto", "xone", "ds5", "switch". With a context every call tries each pad
  // type and warns about the disabled ones; the list is fixed by the first.
  const std::vector<gamepad_type_entry_t> &gamepad_type_list(input_raw_t *context);

  // Bit 0 always; bit 1 (controller touchpads) when the pad type can be a DualSense.
  int input_feature_flags();

}  // namespace platf
