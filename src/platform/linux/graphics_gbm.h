#pragma once
// GBM, the native display of EGL's GBM platform, opened while the host runs.

#include <gbm.h>

#include <memory>

namespace gbm {

  using create_device_fn = decltype(&::gbm_create_device);
  using device_destroy_fn = decltype(&::gbm_device_destroy);

  // Null until load_entry_points succeeds; then never changed.
  extern create_device_fn create_device;
  extern device_destroy_fn device_destroy;

  // 0 when both entry points are loaded, -1 otherwise. The library is opened
  // once and never closed; after a missing symbol a later call looks again.
  int load_entry_points();

  struct device_deleter {
    void operator()(::gbm_device *device) const {
      if (device_destroy) {
        device_destroy(device);
      }
    }
  };
  using device_handle = std::unique_ptr<::gbm_device, device_deleter>;

}  // namespace gbm
