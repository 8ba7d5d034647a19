#include "graphics_gbm.h"

#include "platform/dynamic_library.h"

#include <mutex>

namespace gbm {

  create_device_fn create_device = nullptr;
  device_destroy_fn device_destroy = nullptr;

  namespace {
    std::mutex load_mutex;
    platf::library_handle_t library = nullptr;
    bool loaded = false;
  }  // namespace

  int load_entry_points() {
    std::lock_guard lock {load_mutex};
    if (loaded) {
      return 0;
    }
    if (!library) {
      library = platf::load_first_library({"libgbm.so.1", "libgbm.so"});
      if (!library) {
        return -1;
      }
    }
    if (platf::load_library_symbols(library,
                                    {platf::library_symbol("gbm_device_destroy", device_destroy),
                                     platf::library_symbol("gbm_create_device", create_device)},
                                    true)) {
      // Half a pair would open devices that cannot be destroyed.
      create_device = nullptr;
      device_destroy = nullptr;
      return -1;
    }
    loaded = true;
    return 0;
  }

}  // namespace gbm
