#pragma once
#include "vinput/device_definition.h"
#include "vinput/result.h"
#include "vinput/virtual_device.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vinput {

struct PS5JoypadState;

// A DualSense over Bluetooth, emulated through /dev/uhid. It resends its input
// report every 10 ms and on every change; the kernel's output reports come
// back through the three callbacks, on the uhid reader thread.
class PS5Joypad : public Joypad {
public:
  // An adaptive-trigger effect as the output report carries it.
  struct TriggerEffect {
    std::uint8_t event_flags = 0;  // 0x04 right effect valid, 0x08 left effect valid
    std::uint8_t left_type = 0;
    std::uint8_t right_type = 0;
    std::array<std::uint8_t, 10> left_parameters {};
    std::array<std::uint8_t, 10> right_parameters {};
  };

  using RumbleCallback = std::function<void(int low, int high)>;
  using LedCallback = std::function<void(int red, int green, int blue)>;
  using TriggerEffectCallback = std::function<void(const TriggerEffect &effect)>;

  static constexpr std::uint8_t motion_accelerometer = 1;
  static constexpr std::uint8_t motion_gyroscope = 2;
  static constexpr int battery_discharging = 0;
  static constexpr int battery_charging = 1;
  static constexpr int battery_full = 2;

  // An empty device_uniq draws a random address, an empty device_phys becomes
  // "VINPUT_BT_LINK".
  static Result<PS5Joypad> create(const DeviceDefinition &definition);

  PS5Joypad(PS5Joypad &&) noexcept = default;
  PS5Joypad &operator=(PS5Joypad &&other) noexcept;
  ~PS5Joypad() override;

  void update_buttons(std::uint32_t buttons) override;
  void update_triggers(std::int16_t left, std::int16_t right) override;
  // stick 1 left, 0 right; other numbers are ignored.
  void update_stick(int stick, std::int16_t x, std::int16_t y) override;

  // Accelerometer in g, gyroscope in radians per second.
  void set_motion(std::uint8_t type, float x, float y, float z);
  void set_battery(int state, int percentage);
  // finger 0 or 1; x 0..1920, y 0..1080.
  void update_touchpad_finger(int finger, std::uint16_t x, std::uint16_t y);
  void lift_touchpad_finger(int finger);

  void set_rumble_callback(const RumbleCallback &callback);
  void set_led_callback(const LedCallback &callback);
  void set_trigger_effect_callback(const TriggerEffectCallback &callback);

  // "02:00:00:00:00:05": lowercase, byte 0 first.
  std::string get_mac_address() const;
  // The pad's input directories under the uhid sysfs root.
  std::vector<std::string> get_sys_nodes() const;
  // Its event and joystick nodes, found through get_sys_nodes.
  std::vector<std::string> device_nodes() const override;

private:
  explicit PS5Joypad(std::shared_ptr<PS5JoypadState> state);
  void release();
  std::shared_ptr<PS5JoypadState> state_;
};

}  // namespace vinput
