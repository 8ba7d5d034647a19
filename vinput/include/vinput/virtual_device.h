#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vinput {

// Every virtual device. Devices are moved, never copied: each holds one shared
// owner of its state, and a device's own thread (if it has one) holds another.
class VirtualDevice {
public:
  // The /dev/input nodes the kernel made for the device; empty once the device
  // holds no kernel device.
  virtual std::vector<std::string> device_nodes() const = 0;
  virtual ~VirtualDevice() = default;

protected:
  VirtualDevice() = default;
  VirtualDevice(const VirtualDevice &) = default;
  VirtualDevice(VirtualDevice &&) = default;
  VirtualDevice &operator=(const VirtualDevice &) = default;
  VirtualDevice &operator=(VirtualDevice &&) = default;
};

// A game pad, whatever it emulates. Buttons are the client protocol's button
// flags; sticks: 1 is the left stick, the others the right one (the DualSense
// takes 0 for the right stick and ignores other numbers); y grows upward.
class Joypad : public VirtualDevice {
public:
  virtual void update_buttons(std::uint32_t buttons) = 0;
  virtual void update_triggers(std::int16_t left, std::int16_t right) = 0;
  virtual void update_stick(int stick, std::int16_t x, std::int16_t y) = 0;
};

}  // namespace vinput
