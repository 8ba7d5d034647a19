// Back-ends and services that have no implementation on this host yet: the
// NVIDIA frame-buffer capture, wlroots and KMS back-ends list no outputs, the
// GPU loaders report nothing.
// Each definition leaves this file when its real one lands.

#include "neighbours.h"

#include "platform/dynamic_library.h"

namespace cuda::nvfbc {
  std::vector<std::string> list_outputs() {
    return {};
  }
  std::shared_ptr<platf::display_t> create_display(platf::memory_kind, const std::string &, const video::config_t &) {
    return nullptr;
  }
}  // namespace cuda::nvfbc

namespace wl {
  std::vector<std::string> list_output_names() {
    return {};
  }
  std::shared_ptr<platf::display_t> create_display(platf::memory_kind, const std::string &, const video::config_t &) {
    return nullptr;
  }
}  // namespace wl

namespace platf::kms {
  std::vector<std::string> list_outputs(memory_kind) {
    return {};
  }
  std::shared_ptr<display_t> make_display(memory_kind, const std::string &, const video::config_t &) {
    return nullptr;
  }
}  // namespace platf::kms

namespace gbm {
  int load_entry_points() {
    return -1;
  }
}  // namespace gbm

namespace egl {
  int load_library() {
    static void *get_platform_display = nullptr;
    static platf::library_handle_t handle = platf::load_first_library({"libEGL.so.1", "libEGL.so"});
    if (!handle || platf::load_library_symbols(handle, {platf::library_symbol("eglGetPlatformDisplay", get_platform_display)}, true)) {
      return 0;
    }
    return 1;
  }
}  // namespace egl
