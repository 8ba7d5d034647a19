#pragma once
#include "vinput/device_definition.h"
#include "vinput/result.h"
#include "vinput/virtual_device.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace vinput {

struct XboxOneJoypadState;

// Motor levels 0..65535 and above (playing effects add up): low is the
// low-frequency (strong) motor, high the high-frequency (weak) one. Called on
// the pad's force-feedback thread.
using RumbleCallback = std::function<void(std::int32_t low, std::int32_t high)>;

// The uinput pads: a force-feedback thread per pad takes the effects games
// upload and reports every change of the mixed motor levels.
class XboxOneJoypad : public Joypad {
public:
  static Result<XboxOneJoypad> create(const DeviceDefinition &definition);

  XboxOneJoypad(XboxOneJoypad &&) noexcept = default;
  XboxOneJoypad &operator=(XboxOneJoypad &&other) noexcept;
  ~XboxOneJoypad() override;

  void update_buttons(std::uint32_t buttons) override;
  void update_triggers(std::int16_t left, std::int16_t right) override;
  void update_stick(int stick, std::int16_t x, std::int16_t y) override;
  void set_rumble_callback(const RumbleCallback &callback);

  // The event node, then the pad's joystick nodes.
  std::vector<std::string> device_nodes() const override;

private:
  explicit XboxOneJoypad(std::shared_ptr<XboxOneJoypadState> state);
  std::shared_ptr<XboxOneJoypadState> state_;
};

// Laid out like a Switch pad: A and B swapped against the Xbox pad, digital
// triggers, a capture button (BTN_Z).
class SwitchJoypad : public Joypad {
public:
  static Result<SwitchJoypad> create(const DeviceDefinition &definition);

  SwitchJoypad(SwitchJoypad &&) noexcept = default;
  SwitchJoypad &operator=(SwitchJoypad &&other) noexcept;
  ~SwitchJoypad() override;

  void update_buttons(std::uint32_t buttons) override;
  void update_triggers(std::int16_t left, std::int16_t right) override;
  void update_stick(int stick, std::int16_t x, std::int16_t y) override;
  void set_rumble_callback(const RumbleCallback &callback);

  std::vector<std::string> device_nodes() const override;

private:
  explicit SwitchJoypad(std::shared_ptr<XboxOneJoypadState> state);
  std::shared_ptr<XboxOneJoypadState> state_;
};

}  // namespace vinput
