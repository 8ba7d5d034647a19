// Back-ends and services that have no implementation on this host yet: the
// wlroots and KMS back-ends list no outputs, no virtual machine ever holds
// the GPU and no input is synthesised.
// Each definition leaves this file when its real one lands.

#include "neighbours.h"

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

namespace vm {
  bool capture_gpu_available() {
    return true;
  }
}  // namespace vm

namespace input {
  void synthesize_keypress_delayed(int, int) {}
  void synthesize_mouse_move_delayed(int, int, int) {}
}  // namespace input
