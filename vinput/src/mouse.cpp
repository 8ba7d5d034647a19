#include "vinput/mouse.h"

#include "uinput_creation.h"

#include <libevdev/libevdev.h>

#include <cmath>

namespace vinput {

struct MouseState {
  UinputHandle mouse_rel;
  UinputHandle mouse_abs;
};

namespace {

  constexpr int abs_width = 19200;
  constexpr int abs_height = 12000;

  struct ButtonRow {
    unsigned int key;
    int usage;  // HID Button page
  };
  // By button number; 4 stands for every higher number too.
  constexpr ButtonRow button_rows[] = {
    {BTN_LEFT, 0x90001}, {BTN_MIDDLE, 0x90003}, {BTN_RIGHT, 0x90002}, {BTN_SIDE, 0x90004}, {BTN_EXTRA, 0x90005},
  };

  const ButtonRow &button_row(int button) {
    return button_rows[button < 0 ? 0 : std::min(button, 4)];
  }

  void send_button(UinputDevice &device, int button, int value) {
    const auto &row = button_row(button);
    write_events(device, {{EV_MSC, MSC_SCAN, row.usage}, {EV_KEY, row.key, value}});
  }

}  // namespace

Result<Mouse> Mouse::create(const DeviceDefinition &definition) {
  auto relative = create_uinput_device(definition, definition.name, [](libevdev *description) {
    enable_codes(description, EV_KEY,
                 {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK});
    enable_codes(description, EV_REL, {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL, REL_HWHEEL_HI_RES});
    enable_codes(description, EV_MSC, {MSC_SCAN});
  });
  if (relative.index() == 1) {
    return std::get<1>(std::move(relative));
  }
  // A failure here drops the relative device again: no half mouse remains.
  auto absolute = create_uinput_device(definition, definition.name + " (absolute)", [](libevdev *description) {
    libevdev_enable_property(description, INPUT_PROP_DIRECT);
    enable_codes(description, EV_KEY, {BTN_LEFT});
    enable_axes(description, {{ABS_X, {0, 0, abs_width, 1, 0, 28}}, {ABS_Y, {0, 0, abs_height, 1, 0, 28}}});
  });
  if (absolute.index() == 1) {
    return std::get<1>(std::move(absolute));
  }
  auto state = std::make_shared<MouseState>();
  state->mouse_rel = std::get<0>(std::move(relative));
  state->mouse_abs = std::get<0>(std::move(absolute));
  return Mouse {std::move(state)};
}

Mouse::Mouse(std::shared_ptr<MouseState> state): state_ {std::move(state)} {}

void Mouse::move_relative(int dx, int dy) {
  if (state_ && state_->mouse_rel) {
    write_events(*state_->mouse_rel, {{EV_REL, REL_X, dx}, {EV_REL, REL_Y, dy}});
  }
}

void Mouse::move_absolute(int x, int y, int width, int height) {
  if (!state_ || !state_->mouse_abs) {
    return;
  }
  // The factor first, then the product, rounded with halves away from zero.
  const auto scaled_x = static_cast<int>(std::lround(abs_width * 1.0 / width * x));
  const auto scaled_y = static_cast<int>(std::lround(abs_height * 1.0 / height * y));
  write_events(*state_->mouse_abs, {{EV_ABS, ABS_X, scaled_x}, {EV_ABS, ABS_Y, scaled_y}});
}

void Mouse::press_button(int button) {
  if (state_ && state_->mouse_rel) {
    send_button(*state_->mouse_rel, button, 1);
  }
}

void Mouse::release_button(int button) {
  if (state_ && state_->mouse_rel) {
    send_button(*state_->mouse_rel, button, 0);
  }
}

void Mouse::scroll_vertical(int amount) {
  if (state_ && state_->mouse_rel) {
    write_events(*state_->mouse_rel, {{EV_REL, REL_WHEEL, amount / 120}, {EV_REL, REL_WHEEL_HI_RES, amount}});
  }
}

void Mouse::scroll_horizontal(int amount) {
  if (state_ && state_->mouse_rel) {
    write_events(*state_->mouse_rel, {{EV_REL, REL_HWHEEL, amount / 120}, {EV_REL, REL_HWHEEL_HI_RES, amount}});
  }
}

std::vector<std::string> Mouse::device_nodes() const {
  std::vector<std::string> nodes;
  if (state_) {
    for (const auto *handle : {&state_->mouse_rel, &state_->mouse_abs}) {
      for (auto &node : event_node(*handle)) {
        nodes.push_back(std::move(node));
      }
    }
  }
  return nodes;
}

}  // namespace vinput
