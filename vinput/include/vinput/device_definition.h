#pragma once
#include <cstdint>
#include <string>

namespace vinput {

// What the kernel is told about a device. The uinput devices take the name and
// the three ids (their bus is always USB); phys and uniq matter only to the
// DualSense, which presents them as its Bluetooth link and address.
struct DeviceDefinition {
  std::string name;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;
  std::string device_phys;
  std::string device_uniq;
};

}  // namespace vinput
