#pragma once
// Reads the identity of a display from its EDID block.

#include "display_device/types.h"

#include <cstdint>
#include <optional>
#include <span>

namespace display_device {

  // Empty for data that cannot be used; the reason is logged at warning level.
  std::optional<EdidSummary> parse_edid(std::span<const std::uint8_t> data);

}  // namespace display_device
