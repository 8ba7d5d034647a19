#pragma once
// The settings the network helpers read, kept in one place so that they can
// follow the process-wide configuration groups.

#include <cstdint>

namespace net::settings {

  struct values_t {
    std::uint16_t base_port = 47989;
    int lan_encryption_mode = 0;
    int wan_encryption_mode = 1;
  };

  values_t &values();

  inline std::uint16_t base_port() { return values().base_port; }
  inline int lan_encryption_mode() { return values().lan_encryption_mode; }
  inline int wan_encryption_mode() { return values().wan_encryption_mode; }

}  // namespace net::settings
