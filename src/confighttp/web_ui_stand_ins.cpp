#include "confighttp/web_ui_stand_ins.h"

namespace sonobus {
  // No companion program: nothing opens, no test runs, the level stays 0.
  bool open_settings_ui() {
    return false;
  }

  bool test_mic_start() {
    return false;
  }

  void test_mic_stop() {}

  bool test_mic_running() {
    return false;
  }

  double test_mic_level() {
    return 0.0;
  }
}  // namespace sonobus

namespace vm {
  GpuModeProbe &GpuModeProbe::instance() {
    static GpuModeProbe probe;
    return probe;
  }

  GpuMode GpuModeProbe::mode() const {
    return GpuMode::unknown;
  }

  const char *gpu_mode_name(GpuMode mode) {
    switch (mode) {
      case GpuMode::baremetal:
        return "baremetal";
      case GpuMode::passthrough:
        return "passthrough";
      default:
        return "unknown";
    }
  }
}  // namespace vm

namespace confighttp {
  // Until VM hosting arrives its paths fall to the default routes.
  std::vector<web_route> vm_web_routes() {
    return {};
  }
}  // namespace confighttp
