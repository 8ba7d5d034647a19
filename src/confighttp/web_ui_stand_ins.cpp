#include "confighttp/web_ui_stand_ins.h"

namespace confighttp {
  // Until VM hosting arrives its paths fall to the default routes.
  std::vector<web_route> vm_web_routes() {
    return {};
  }
}  // namespace confighttp
