#include "confighttp/vm_routes.h"

namespace confighttp {

  std::vector<web_route> vm_web_routes() {
    return {
      {"GET", "^/api/vms/diagnostics$", getVmDiagnostics},
      {"GET", "^/api/vms/trust-token$", getVmTrustToken},
      {"POST", "^/api/vm/register$", postVmRegister},
      {"POST", "^/api/vm/heartbeat$", postVmHeartbeat},
      {"POST", "^/api/vm/deregister$", postVmDeregister},
    };
  }

}  // namespace confighttp
