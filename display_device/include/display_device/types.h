#pragma once
// Plain value records that describe displays and requested display settings.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace display_device {

  struct PixelSize {
    std::uint32_t width {};
    std::uint32_t height {};

    friend bool operator==(const PixelSize &, const PixelSize &) = default;
  };

  // No invariant: a zero denominator is kept as given.
  struct Fraction {
    std::uint32_t numerator {};
    std::uint32_t denominator {};

    friend bool operator==(const Fraction &, const Fraction &) = default;
  };

  struct OriginPoint {
    std::int32_t x {};
    std::int32_t y {};

    friend bool operator==(const OriginPoint &, const OriginPoint &) = default;
  };

  // Refresh rates and scales: a floating number or an exact fraction. Which
  // one is held is part of the value, so 1/1 never equals 1.0.
  using FractionOrNumber = std::variant<double, Fraction>;

  enum class HdrState : std::int32_t {
    Disabled,
    Enabled
  };

  struct EdidSummary {
    std::string manufacturer_id;
    std::string product_code;
    std::uint32_t serial_number {};

    friend bool operator==(const EdidSummary &, const EdidSummary &) = default;
  };

  struct DeviceState {
    PixelSize resolution {};
    FractionOrNumber resolution_scale {};
    FractionOrNumber refresh_rate {};
    bool primary {};
    OriginPoint origin_point {};
    std::optional<HdrState> hdr_state;

    // Rates and scales read back from a display are compared with a tolerance.
    friend bool operator==(const DeviceState &a, const DeviceState &b);
  };

  struct DeviceEntry {
    std::string device_id;
    std::string display_name;
    std::string friendly_name;
    std::optional<EdidSummary> edid;
    std::optional<DeviceState> info;  // present exactly while the display is active

    friend bool operator==(const DeviceEntry &, const DeviceEntry &) = default;
  };

  using DeviceEntryList = std::vector<DeviceEntry>;

  struct SingleDisplayConfiguration {
    enum class DevicePreparation : std::int32_t {
      VerifyOnly,
      EnsureActive,
      EnsurePrimary,
      EnsureOnlyDisplay
    };

    std::string device_id;
    DevicePreparation device_prep {};
    std::optional<PixelSize> resolution;
    std::optional<FractionOrNumber> refresh_rate;  // compared exactly
    std::optional<HdrState> hdr_state;

    friend bool operator==(const SingleDisplayConfiguration &, const SingleDisplayConfiguration &) = default;
  };

  // Same alternative, equal fractions member by member, floating numbers
  // within a relative 1e-12 (so 0 equals only 0, and NaN equals nothing).
  bool fuzzy_equal(const FractionOrNumber &a, const FractionOrNumber &b);

}  // namespace display_device
