#pragma once
// The one warning a user reads when the host cannot create its virtual input
// devices: which device node, the system's error and where the README says
// how to grant access. Logged once per device node and process.

#include <string_view>

namespace platf {

  inline constexpr std::string_view uinput_node = "/dev/uinput";
  inline constexpr std::string_view uhid_node = "/dev/uhid";

  void warn_device_access(std::string_view node, std::string_view error);

}  // namespace platf
