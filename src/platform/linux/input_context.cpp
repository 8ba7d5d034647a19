// The process-wide and per-session input contexts and the pointer, keyboard,
// touch and pen operations on their devices.

#include "device_access_warning.h"
#include "input_devices.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <cmath>
#include <numbers>

namespace platf {

  namespace {
    vinput::DeviceDefinition passthrough_definition(const char *name) {
      return definition(name, 0xBEEF, 0xDEAD, 0x0111);
    }

    constexpr int keyboard_repeat_interval_ms = 50;

    template <class T>
    void warn_if_missing(const vinput::Result<T> &result, const char *what) {
      if (const auto *error = error_of(result)) {
        BOOST_LOG(warning_log) << what << *error;
        warn_device_access(uinput_node, *error);
      }
    }

    vinput::Mouse *mouse_of(input_raw_t *context) {
      return context ? device_of(context->mouse) : nullptr;
    }

    vinput::Keyboard *keyboard_of(input_raw_t *context) {
      return context ? device_of(context->keyboard) : nullptr;
    }

    // The touch screen takes -90 to 90 degrees; an unknown rotation counts as upright.
    int touch_orientation(std::uint16_t rotation) {
      if (rotation == rotation_unknown) {
        return 0;
      }
      const int r = rotation % 360;
      if (r <= 90) {
        return r;
      }
      if (r < 270) {
        return 180 - r;
      }
      return r - 360;
    }

    int pen_tool(std::uint8_t tool_type) {
      switch (tool_type) {
        case 1:
          return 0;  // pen
        case 2:
          return 1;  // eraser
        default:
          return vinput::PenTablet::same_tool;
      }
    }

    struct tilt_t {
      float x;
      float y;
    };

    // From the pen's rotation around the screen normal and its tilt away from
    // it to the tilt along each screen axis.
    tilt_t pen_tilt(std::uint16_t rotation, std::uint8_t tilt) {
      if (rotation == rotation_unknown || tilt == tilt_unknown) {
        return {0, 0};
      }
      const auto rho = static_cast<float>((rotation % 360) * std::numbers::pi / 180);
      const auto tau = static_cast<float>(tilt * std::numbers::pi / 180);
      float sin_tau;
      float cos_tau;
      sincosf(tau, &sin_tau, &cos_tau);
      const float along_x = atan2f(sinf(-rho) * sin_tau, cos_tau) * 180.0f;
      const float along_y = atan2f(cosf(rho) * sin_tau, cos_tau) * 180.0f;
      return {static_cast<float>(along_x / std::numbers::pi), static_cast<float>(along_y / std::numbers::pi)};
    }
  }  // namespace

  input_raw_t *make_input_context() {
    auto *context = new input_raw_t {vinput::Mouse::create(passthrough_definition("Mouse passthrough")),
                                     vinput::Keyboard::create(passthrough_definition("Keyboard passthrough"),
                                                              keyboard_repeat_interval_ms)};
    warn_if_missing(context->mouse, "Unable to create virtual mouse: ");
    warn_if_missing(context->keyboard, "Unable to create virtual keyboard: ");
    return context;
  }

  void free_input_context(input_raw_t *context) {
    if (!context) {
      return;
    }
    for (int slot = 0; slot < max_gamepads; ++slot) {
      if (context->gamepads[slot]) {
        gamepad_release(context, slot);
      }
    }
    context->keyboard = std::string {};
    context->mouse = std::string {};
    delete context;
  }

  std::unique_ptr<client_input_raw_t> make_client_input_context(input_raw_t *context) {
    auto touch = vinput::TouchScreen::create(passthrough_definition("Touch passthrough"));
    auto pen = vinput::PenTablet::create(passthrough_definition("Pen passthrough"));
    auto client = std::make_unique<session_devices_t>(context, std::move(touch), std::move(pen));
    warn_if_missing(client->touch, "Unable to create virtual touch screen: ");
    warn_if_missing(client->pen, "Unable to create virtual pen tablet: ");
    return client;
  }

  void mouse_move_relative(input_raw_t *context, int dx, int dy) {
    if (auto *mouse = mouse_of(context)) {
      mouse->move_relative(dx, dy);
    }
  }

  void mouse_move_absolute(input_raw_t *context, const absolute_area_t &area, float x, float y) {
    if (auto *mouse = mouse_of(context)) {
      // The point is in the captured display's pixels; the device's area is the
      // whole desktop, in which that display starts at its offset.
      mouse->move_absolute(static_cast<int>(x) + area.offset_x, static_cast<int>(y) + area.offset_y, area.width,
                           area.height);
    }
  }

  void mouse_button(input_raw_t *context, int button, bool release) {
    if (button < 1 || button > 5) {
      BOOST_LOG(warning_log) << "Unknown mouse button: " << button;
      return;
    }
    if (auto *mouse = mouse_of(context)) {
      if (release) {
        mouse->release_button(button - 1);
      }
      else {
        mouse->press_button(button - 1);
      }
    }
  }

  void mouse_scroll_vertical(input_raw_t *context, int amount) {
    if (auto *mouse = mouse_of(context)) {
      mouse->scroll_vertical(amount);
    }
  }

  void mouse_scroll_horizontal(input_raw_t *context, int amount) {
    if (auto *mouse = mouse_of(context)) {
      mouse->scroll_horizontal(amount);
    }
  }

  void keyboard_key(input_raw_t *context, std::uint16_t key_code, bool release, std::uint8_t) {
    if (auto *keyboard = keyboard_of(context)) {
      if (release) {
        keyboard->release_key(key_code);
      }
      else {
        keyboard->press_key(key_code);
      }
    }
  }

  void touch_event(client_input_raw_t *context, const absolute_area_t &, const touch_sample_t &sample) {
    auto *touch = context ? device_of(session_devices(context)->touch) : nullptr;
    if (!touch) {
      return;
    }
    const auto finger = static_cast<int>(sample.pointer_id);
    switch (sample.event_type) {
      case 0:  // hover
      case 1:  // down
      case 3:  // move
        touch->update_finger(finger, touch_orientation(sample.rotation), sample.x, sample.y,
                             sample.pressure_or_distance);
        break;
      case 2:  // up
      case 4:  // cancel
      case 6:  // hover leave
        touch->lift_finger(finger);
        break;
      default:
        break;
    }
  }

  void pen_event(client_input_raw_t *context, const absolute_area_t &, const pen_sample_t &sample) {
    auto *pen = context ? device_of(session_devices(context)->pen) : nullptr;
    if (!pen) {
      return;
    }
    for (int button = 0; button < 3; ++button) {
      pen->set_button(button, (sample.pen_buttons >> button & 1) != 0);
    }
    const auto tilt = pen_tilt(sample.rotation, sample.tilt);
    // Touching (down, move) reports pressure; everything else hovers at a distance.
    const bool touching = sample.event_type == 1 || sample.event_type == 3;
    const float pressure = touching ? sample.pressure_or_distance : -1.0f;
    const float distance = touching ? -1.0f : sample.pressure_or_distance;
    pen->update_tool(pen_tool(sample.tool_type), sample.x, sample.y, pressure, distance, tilt.x, tilt.y);
  }

  int input_feature_flags() {
    const auto &gamepad = config::input.gamepad;
    return gamepad == "ds5" || gamepad == "auto" ? 3 : 1;
  }

}  // namespace platf
