#pragma once
// What a platform's display settings manager offers: it lists displays,
// applies a configuration, reverts what it applied and resets the state it
// persists. A retry scheduler owns the one instance.

#include "display_device/types.h"

#include <string>

namespace display_device {

  class SettingsManagerInterface {
  public:
    // Result codes of applyConfiguration and revertConfiguration.
    static constexpr int result_ok = 0;
    static constexpr int result_try_again_later = 1;

    virtual ~SettingsManagerInterface() = default;

    virtual DeviceEntryList listDevices() = 0;
    virtual std::string displayNameFor(const std::string &output_name) = 0;

    // result_try_again_later asks to be called again; any other value is final.
    virtual int applyConfiguration(const SingleDisplayConfiguration &configuration) = 0;

    // result_ok: reverted; result_try_again_later: call again; anything else failed.
    virtual int revertConfiguration() = 0;

    virtual bool resetPersistedState() = 0;
  };

}  // namespace display_device
