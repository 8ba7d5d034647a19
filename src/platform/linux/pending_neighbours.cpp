// Back-ends and services that have no implementation on this host yet: the
// wlroots and KMS back-ends list no outputs.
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
