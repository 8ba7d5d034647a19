#include "vinput/touch_screen.h"

#include "uinput_creation.h"

#include <libevdev/libevdev.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace vinput {

struct TouchScreenState {
  UinputHandle touch_screen;
  int current_slot = -1;
  std::map<int, int> fingers;  // finger id -> slot
  // Fingers put down while every slot was taken; they and their lifts send nothing.
  std::set<int> overflow_fingers;
};

namespace {

  constexpr int width = 19200;
  constexpr int height = 10800;
  constexpr int first_slot = 1;
  constexpr int last_slot = 15;
  constexpr int max_pressure = 253;

  // The lowest slot no held finger uses: counting the held fingers would hand
  // out a held finger's slot once fingers lift out of order.
  int free_slot(const std::map<int, int> &fingers) {
    std::set<int> used;
    for (const auto &[id, slot] : fingers) {
      used.insert(slot);
    }
    for (int slot = first_slot; slot <= last_slot; ++slot) {
      if (!used.contains(slot)) {
        return slot;
      }
    }
    return -1;
  }

}  // namespace

Result<TouchScreen> TouchScreen::create(const DeviceDefinition &definition) {
  auto handle = create_uinput_device(definition, definition.name, [](libevdev *description) {
    enable_codes(description, EV_KEY, {BTN_LEFT, BTN_TOUCH});
    enable_axes(description, {
                               {ABS_MT_SLOT, {0, 0, last_slot, 0, 0, 0}},
                               {ABS_X, {0, 0, width, 0, 0, 0}},
                               {ABS_MT_POSITION_X, {0, 0, width, 0, 0, 0}},
                               {ABS_Y, {0, 0, height, 0, 0, 0}},
                               {ABS_MT_POSITION_Y, {0, 0, height, 0, 0, 0}},
                               {ABS_MT_TRACKING_ID, {0, 0, 65535, 0, 0, 0}},
                               {ABS_PRESSURE, {0, 0, max_pressure, 0, 0, 0}},
                               {ABS_MT_PRESSURE, {0, 0, max_pressure, 0, 0, 0}},
                               {ABS_MT_ORIENTATION, {0, -90, 90, 0, 0, 0}},
                             });
    libevdev_enable_property(description, INPUT_PROP_DIRECT);
  });
  if (handle.index() == 1) {
    return std::get<1>(std::move(handle));
  }
  auto state = std::make_shared<TouchScreenState>();
  state->touch_screen = std::get<0>(std::move(handle));
  return TouchScreen {std::move(state)};
}

TouchScreen::TouchScreen(std::shared_ptr<TouchScreenState> state): state_ {std::move(state)} {}

void TouchScreen::update_finger(int finger_id, int orientation, float x, float y, float pressure) {
  if (!state_ || !state_->touch_screen) {
    return;
  }
  auto &state = *state_;
  auto &device = *state.touch_screen;
  if (state.overflow_fingers.contains(finger_id)) {
    return;
  }
  const int scaled_x = static_cast<int>(std::lroundf(x * width));
  const int scaled_y = static_cast<int>(std::lroundf(y * height));
  orientation = std::clamp(orientation, -90, 90);

  if (const auto held = state.fingers.find(finger_id); held != state.fingers.end()) {
    if (held->second != state.current_slot) {
      device.write_event(EV_ABS, ABS_MT_SLOT, held->second);
      state.current_slot = held->second;
    }
  }
  else {
    const int slot = free_slot(state.fingers);
    if (slot < 0) {
      state.overflow_fingers.insert(finger_id);
      return;
    }
    state.fingers.emplace(finger_id, slot);
    device.write_event(EV_ABS, ABS_MT_SLOT, slot);
    device.write_event(EV_ABS, ABS_MT_TRACKING_ID, slot);
  }
  const int scaled_pressure = static_cast<int>(std::lroundf(pressure * max_pressure));
  write_events(device, {
                         {EV_ABS, ABS_X, scaled_x},
                         {EV_ABS, ABS_MT_POSITION_X, scaled_x},
                         {EV_ABS, ABS_Y, scaled_y},
                         {EV_ABS, ABS_MT_POSITION_Y, scaled_y},
                         {EV_ABS, ABS_PRESSURE, scaled_pressure},
                         {EV_ABS, ABS_MT_PRESSURE, scaled_pressure},
                         {EV_ABS, ABS_MT_ORIENTATION, orientation},
                       });
}

void TouchScreen::lift_finger(int finger_id) {
  if (!state_ || !state_->touch_screen) {
    return;
  }
  auto &state = *state_;
  if (state.overflow_fingers.erase(finger_id) > 0) {
    return;
  }
  const auto held = state.fingers.find(finger_id);
  const int slot = held == state.fingers.end() ? 0 : held->second;
  if (slot != state.current_slot) {
    state.touch_screen->write_event(EV_ABS, ABS_MT_SLOT, slot);
    state.current_slot = -1;
  }
  if (held != state.fingers.end()) {
    state.fingers.erase(held);
  }
  write_events(*state.touch_screen, {{EV_ABS, ABS_MT_TRACKING_ID, -1}});
}

std::vector<std::string> TouchScreen::device_nodes() const {
  return state_ ? event_node(state_->touch_screen) : std::vector<std::string> {};
}

}  // namespace vinput
