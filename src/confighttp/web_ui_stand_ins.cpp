#include "confighttp/web_ui_stand_ins.h"

#include "foundation/config.h"

namespace browser {
  nlohmann::json status_json() {
    return {{"enabled", config::browser.browser_enable}, {"mode", config::browser.browser_tls_mode}};
  }
}  // namespace browser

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
