// Back-ends and services that have no implementation on this host yet: the
// NVIDIA frame-buffer capture, wlroots and KMS back-ends list no outputs, the
// GPU loaders report nothing, no virtual machine ever holds the GPU, no
// input is synthesised and no supervisor watches the host.
// Each definition leaves this file when its real one lands.

#include "neighbours.h"
#include "supervision.h"

#include "platform/dynamic_library.h"

#include <csignal>
#include <fstream>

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

namespace vm {
  bool capture_gpu_available() {
    return true;
  }
}  // namespace vm

namespace input {
  void synthesize_keypress_delayed(int, int) {}
  void synthesize_mouse_move_delayed(int, int, int) {}
}  // namespace input

// Supervision and exit handling of the process foundation: no supervisor is
// ever attached, and an exit request starts the ordinary shutdown.
bool is_supervised() {
  return false;
}

void report_intent(std::string_view) {}

void request_program_exit(int, bool) {
  std::raise(SIGINT);
}

char *const *saved_program_argv() {
  static std::vector<std::string> words = [] {
    std::vector<std::string> result;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string word;
    while (std::getline(in, word, '\0')) {
      result.push_back(word);
    }
    return result;
  }();
  static std::vector<char *> argv = [] {
    std::vector<char *> result;
    for (auto &word : words) {
      result.push_back(word.data());
    }
    result.push_back(nullptr);
    return result;
  }();
  return argv.data();
}
