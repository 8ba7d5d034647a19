#include "vinput/pen_tablet.h"

#include "uinput_creation.h"
#include "vinput/key_mappings.h"

#include <libevdev/libevdev.h>

#include <cmath>
#include <numbers>

namespace vinput {

struct PenTabletState {
  UinputHandle pen_tablet;
  int last_tool = PenTablet::same_tool;
};

namespace {

  constexpr int width = 19200;
  constexpr int height = 10800;
  constexpr int max_pressure = 4096;
  constexpr int max_distance = 1024;

  // In units of 1/28 radian, the axes' resolution.
  int tilt(float degrees) {
    if (degrees < -90) {
      return -44;
    }
    if (degrees > 90) {
      return 44;
    }
    return static_cast<int>(std::lroundf(static_cast<float>(28 * degrees * std::numbers::pi / 180)));
  }

}  // namespace

Result<PenTablet> PenTablet::create(const DeviceDefinition &definition) {
  auto handle = create_uinput_device(definition, definition.name, [](libevdev *description) {
    enable_codes(description, EV_KEY,
                 {BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3, BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOOL_BRUSH,
                  BTN_TOOL_PENCIL, BTN_TOOL_AIRBRUSH});
    enable_axes(description, {
                               {ABS_X, {0, 0, width, 1, 0, 28}},
                               {ABS_Y, {0, 0, height, 1, 0, 28}},
                               {ABS_PRESSURE, {0, 0, max_pressure, 0, 0, 0}},
                               {ABS_DISTANCE, {0, 0, max_distance, 0, 0, 0}},
                               {ABS_TILT_X, {0, -90, 90, 0, 0, 28}},
                               {ABS_TILT_Y, {0, -90, 90, 0, 0, 28}},
                             });
    libevdev_enable_property(description, INPUT_PROP_POINTER);
    libevdev_enable_property(description, INPUT_PROP_DIRECT);
  });
  if (handle.index() == 1) {
    return std::get<1>(std::move(handle));
  }
  auto state = std::make_shared<PenTabletState>();
  state->pen_tablet = std::get<0>(std::move(handle));
  return PenTablet {std::move(state)};
}

PenTablet::PenTablet(std::shared_ptr<PenTabletState> state): state_ {std::move(state)} {}

void PenTablet::update_tool(int tool, float x, float y, float pressure, float distance, float tilt_x, float tilt_y) {
  if (!state_ || !state_->pen_tablet) {
    return;
  }
  auto &state = *state_;
  auto &device = *state.pen_tablet;
  // The new tool is announced before the old one is withdrawn.
  if (tool != same_tool && tool != state.last_tool) {
    const int key = pen_tool_mappings.at(tool);
    device.write_event(EV_KEY, key, 1);
    if (state.last_tool != same_tool) {
      device.write_event(EV_KEY, pen_tool_mappings.at(state.last_tool), 0);
    }
    state.last_tool = tool;
  }
  device.write_event(EV_ABS, ABS_X, static_cast<int>(std::lroundf(x * width)));
  device.write_event(EV_ABS, ABS_Y, static_cast<int>(std::lroundf(y * height)));
  if (pressure >= 0) {
    device.write_event(EV_ABS, ABS_PRESSURE, static_cast<int>(std::lroundf(pressure * max_pressure)));
    device.write_event(EV_ABS, ABS_DISTANCE, 0);
  }
  if (distance >= 0) {
    device.write_event(EV_ABS, ABS_DISTANCE, static_cast<int>(std::lroundf(distance * max_distance)));
    device.write_event(EV_ABS, ABS_PRESSURE, 0);
  }
  write_events(device, {{EV_ABS, ABS_TILT_X, tilt(tilt_x)}, {EV_ABS, ABS_TILT_Y, tilt(tilt_y)}});
}

void PenTablet::set_button(int button, bool pressed) {
  if (!state_ || !state_->pen_tablet) {
    return;
  }
  write_events(*state_->pen_tablet, {{EV_KEY, static_cast<unsigned int>(pen_button_mappings.at(button)), pressed ? 1 : 0}});
}

std::vector<std::string> PenTablet::device_nodes() const {
  return state_ ? event_node(state_->pen_tablet) : std::vector<std::string> {};
}

}  // namespace vinput
