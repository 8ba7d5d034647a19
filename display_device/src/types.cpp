#include "display_device/types.h"

#include <algorithm>
#include <cmath>

namespace display_device {

  bool fuzzy_equal(const FractionOrNumber &a, const FractionOrNumber &b) {
    if (a.index() != b.index()) {
      return false;
    }
    if (const auto *fa = std::get_if<Fraction>(&a)) {
      return *fa == std::get<Fraction>(b);
    }
    const double x = std::get<double>(a);
    const double y = std::get<double>(b);
    return std::abs(x - y) * 1e12 <= std::min(std::abs(x), std::abs(y));
  }

  bool operator==(const DeviceState &a, const DeviceState &b) {
    return a.resolution == b.resolution &&
           fuzzy_equal(a.resolution_scale, b.resolution_scale) &&
           fuzzy_equal(a.refresh_rate, b.refresh_rate) &&
           a.primary == b.primary &&
           a.origin_point == b.origin_point &&
           a.hdr_state == b.hdr_state;
  }

}  // namespace display_device
