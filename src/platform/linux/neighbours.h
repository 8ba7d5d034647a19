#pragma once
// Services of other subsystems that capture uses: the back-ends the probe
// and the selection consult, the GPU loaders and the VM manager's answer the
// probe asks first.

#include "platform/common.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cuda::nvfbc {
  std::vector<std::string> list_outputs();
  std::shared_ptr<platf::display_t> create_display(platf::memory_kind kind, const std::string &output_name,
                                                   const video::config_t &config);
}  // namespace cuda::nvfbc

namespace wl {
  std::vector<std::string> list_output_names();
  std::shared_ptr<platf::display_t> create_display(platf::memory_kind kind, const std::string &output_name,
                                                   const video::config_t &config);
}  // namespace wl

namespace platf::kms {
  std::vector<std::string> list_outputs(memory_kind kind);
  std::shared_ptr<display_t> make_display(memory_kind kind, const std::string &output_name,
                                          const video::config_t &config);
}  // namespace platf::kms

namespace gbm {
  int load_entry_points();
}  // namespace gbm

namespace egl {
  // Non-zero on success.
  int load_library();
}  // namespace egl

namespace vm {
  // Whether the GPU is the host's own right now (not handed to a virtual
  // machine, not in recovery). May throw std::filesystem::filesystem_error.
  // VM hosting installs its answer when it starts; before that, and without
  // VM hosting, the GPU is the host's.
  bool capture_gpu_available();
  void set_capture_gpu_check(std::function<bool()> check);
}  // namespace vm
