#include "vinput/uinput_joypads.h"

#include "uinput_joypad_state.h"

#include <libevdev/libevdev.h>

namespace vinput {
namespace {

  struct ButtonBit {
    std::uint32_t bit;
    unsigned int xbox_one;
    unsigned int nintendo;  // 0: the Xbox pad has it, the Nintendo pad not, or the other way
  };

  // In the order their events are written.
  constexpr ButtonBit button_bits[] = {
    {0x0010, BTN_START, BTN_START},
    {0x0020, BTN_SELECT, BTN_SELECT},
    {0x0040, BTN_THUMBL, BTN_THUMBL},
    {0x0080, BTN_THUMBR, BTN_THUMBR},
    {0x0100, BTN_TL, BTN_TL},
    {0x0200, BTN_TR, BTN_TR},
    {0x0400, BTN_MODE, BTN_MODE},
    {0x200000, 0, BTN_Z},
    {0x1000, BTN_SOUTH, BTN_EAST},
    {0x2000, BTN_EAST, BTN_SOUTH},
    {0x4000, BTN_NORTH, BTN_NORTH},
    {0x8000, BTN_WEST, BTN_WEST},
  };

  void enable_pad(libevdev *description, PadLayout layout) {
    const bool nintendo = layout == PadLayout::nintendo;
    if (nintendo) {
      enable_codes(description, EV_KEY,
                   {BTN_WEST, BTN_EAST, BTN_NORTH, BTN_SOUTH, BTN_THUMBL, BTN_THUMBR, BTN_TR, BTN_TL, BTN_TR2, BTN_TL2,
                    BTN_Z, BTN_SELECT, BTN_MODE, BTN_START});
    }
    else {
      enable_codes(description, EV_KEY,
                   {BTN_WEST, BTN_EAST, BTN_NORTH, BTN_SOUTH, BTN_THUMBL, BTN_THUMBR, BTN_TR, BTN_TL, BTN_SELECT,
                    BTN_MODE, BTN_START});
    }
    const int fuzz = nintendo ? 250 : 16;
    const int flat = nintendo ? 500 : 128;
    const input_absinfo hat {0, -1, 1, 0, 0, 0};
    const input_absinfo stick {0, -32768, 32767, fuzz, flat, 0};
    std::vector<AbsAxis> axes {
      {ABS_HAT0Y, hat}, {ABS_HAT0X, hat}, {ABS_X, stick}, {ABS_RX, stick}, {ABS_Y, stick}, {ABS_RY, stick},
    };
    if (!nintendo) {
      axes.push_back({ABS_Z, {0, 0, 255, 0, 0, 0}});
      axes.push_back({ABS_RZ, {0, 0, 255, 0, 0, 0}});
    }
    enable_axes(description, axes);
    enable_codes(description, EV_FF, {FF_RUMBLE, FF_CONSTANT, FF_PERIODIC, FF_SINE, FF_RAMP, FF_GAIN});
  }

  Result<std::shared_ptr<XboxOneJoypadState>> create_pad(const DeviceDefinition &definition, PadLayout layout) {
    auto handle = create_uinput_device(definition, definition.name,
                                       [layout](libevdev *description) { enable_pad(description, layout); });
    if (handle.index() == 1) {
      return std::get<1>(std::move(handle));
    }
    auto state = std::make_shared<XboxOneJoypadState>();
    state->joy = std::get<0>(std::move(handle));
    state->layout = layout;
    state->ff_thread = std::thread {run_force_feedback, state};
    state->ff_thread.detach();
    return state;
  }

  int hat_value(std::uint32_t buttons, std::uint32_t negative, std::uint32_t positive) {
    return (buttons & negative) ? -1 : (buttons & positive) ? 1 : 0;
  }

  void update_buttons(XboxOneJoypadState *state, std::uint32_t buttons) {
    if (!state) {
      return;
    }
    if (state->joy) {
      auto &device = *state->joy;
      const std::uint32_t changed = buttons ^ state->last_buttons;
      if (changed & 0x0003) {
        device.write_event(EV_ABS, ABS_HAT0Y, hat_value(buttons, 0x0001, 0x0002));
      }
      if (changed & 0x000C) {
        device.write_event(EV_ABS, ABS_HAT0X, hat_value(buttons, 0x0004, 0x0008));
      }
      for (const auto &row : button_bits) {
        const unsigned int key = state->layout == PadLayout::nintendo ? row.nintendo : row.xbox_one;
        if (key != 0 && (changed & row.bit)) {
          device.write_event(EV_KEY, key, (buttons & row.bit) ? 1 : 0);
        }
      }
      write_report(device);
    }
    state->last_buttons = buttons;
  }

  void update_triggers(XboxOneJoypadState *state, std::int16_t left, std::int16_t right) {
    if (!state || !state->joy) {
      return;
    }
    auto &device = *state->joy;
    if (state->layout == PadLayout::nintendo) {
      write_events(device, {{EV_KEY, BTN_TL2, left > 0 ? 1 : 0}});
      write_events(device, {{EV_KEY, BTN_TR2, right > 0 ? 1 : 0}});
    }
    else {
      write_events(device, {{EV_ABS, ABS_Z, left}, {EV_ABS, ABS_RZ, right}});
    }
  }

  void update_stick(XboxOneJoypadState *state, int stick, std::int16_t x, std::int16_t y) {
    if (!state || !state->joy) {
      return;
    }
    // Negated as 32-bit, so -32768 goes out as 32768.
    const int down = -static_cast<int>(y);
    if (stick == 1) {
      write_events(*state->joy, {{EV_ABS, ABS_X, x}, {EV_ABS, ABS_Y, down}});
    }
    else {
      write_events(*state->joy, {{EV_ABS, ABS_RX, x}, {EV_ABS, ABS_RY, down}});
    }
  }

  void set_rumble_callback(XboxOneJoypadState *state, const RumbleCallback &callback) {
    if (state) {
      std::lock_guard guard {state->on_rumble_lock};
      state->on_rumble = callback;
    }
  }

  void stop(const std::shared_ptr<XboxOneJoypadState> &state) {
    if (state) {
      state->stop_thread = true;
    }
  }

  std::vector<std::string> nodes(const std::shared_ptr<XboxOneJoypadState> &state) {
    return state ? get_joypad_nodes(state->joy) : std::vector<std::string> {};
  }

}  // namespace

Result<XboxOneJoypad> XboxOneJoypad::create(const DeviceDefinition &definition) {
  auto state = create_pad(definition, PadLayout::xbox_one);
  if (state.index() == 1) {
    return std::get<1>(std::move(state));
  }
  return XboxOneJoypad {std::get<0>(std::move(state))};
}

XboxOneJoypad::XboxOneJoypad(std::shared_ptr<XboxOneJoypadState> state): state_ {std::move(state)} {}

XboxOneJoypad &XboxOneJoypad::operator=(XboxOneJoypad &&other) noexcept {
  if (this != &other) {
    stop(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// The force-feedback thread ends after its current pass and releases the
// kernel device with the last owner of the state.
XboxOneJoypad::~XboxOneJoypad() {
  stop(state_);
}

void XboxOneJoypad::update_buttons(std::uint32_t buttons) {
  vinput::update_buttons(state_.get(), buttons);
}

void XboxOneJoypad::update_triggers(std::int16_t left, std::int16_t right) {
  vinput::update_triggers(state_.get(), left, right);
}

void XboxOneJoypad::update_stick(int stick, std::int16_t x, std::int16_t y) {
  vinput::update_stick(state_.get(), stick, x, y);
}

void XboxOneJoypad::set_rumble_callback(const RumbleCallback &callback) {
  vinput::set_rumble_callback(state_.get(), callback);
}

std::vector<std::string> XboxOneJoypad::device_nodes() const {
  return nodes(state_);
}

Result<SwitchJoypad> SwitchJoypad::create(const DeviceDefinition &definition) {
  auto state = create_pad(definition, PadLayout::nintendo);
  if (state.index() == 1) {
    return std::get<1>(std::move(state));
  }
  return SwitchJoypad {std::get<0>(std::move(state))};
}

SwitchJoypad::SwitchJoypad(std::shared_ptr<XboxOneJoypadState> state): state_ {std::move(state)} {}

SwitchJoypad &SwitchJoypad::operator=(SwitchJoypad &&other) noexcept {
  if (this != &other) {
    stop(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SwitchJoypad::~SwitchJoypad() {
  stop(state_);
}

void SwitchJoypad::update_buttons(std::uint32_t buttons) {
  vinput::update_buttons(state_.get(), buttons);
}

void SwitchJoypad::update_triggers(std::int16_t left, std::int16_t right) {
  vinput::update_triggers(state_.get(), left, right);
}

void SwitchJoypad::update_stick(int stick, std::int16_t x, std::int16_t y) {
  vinput::update_stick(state_.get(), stick, x, y);
}

void SwitchJoypad::set_rumble_callback(const RumbleCallback &callback) {
  vinput::set_rumble_callback(state_.get(), callback);
}

std::vector<std::string> SwitchJoypad::device_nodes() const {
  return nodes(state_);
}

}  // namespace vinput
