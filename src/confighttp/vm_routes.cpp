#include "confighttp/vm_routes.h"

namespace confighttp {

  std::vector<web_route> vm_web_routes() {
    return {
      {"GET", "^/api/vms/diagnostics$", getVmDiagnostics},
      {"GET", "^/api/vms/trust-token$", getVmTrustToken},
      {"POST", "^/api/vm/register$", postVmRegister},
      {"POST", "^/api/vm/heartbeat$", postVmHeartbeat},
      {"POST", "^/api/vm/deregister$", postVmDeregister},
      {"GET", "^/api/vms/?$", getVms},
      {"POST", "^/api/vms/?$", postVmCreate},
      {"DELETE", "^/api/vms/(\\d+)$", deleteVm},
      {"POST", "^/api/vms/(\\d+)/start$", postVmStart},
      {"POST", "^/api/vms/(\\d+)/stop$", postVmStop},
      {"POST", "^/api/vms/(\\d+)/force-stop$", postVmStop},
      {"GET", "^/api/vms/(\\d+)/preflight$", getVmPreflight},
      {"GET", "^/api/vms/readiness$", getVmReadiness},
      {"POST", "^/api/vms/recover-gpu$", postVmRecoverGpu},
      {"POST", "^/api/vms/bind-vfio$", postVmBindVfio},
      {"POST", "^/api/vms/bind-host$", postVmBindHost},
      {"POST", "^/api/vms/transition$", postVmTransition},
      {"POST", "^/api/vms/(\\d+)/console$", postVmConsole},
      {"GET", "^/api/vms/(\\d+)/snapshots$", getVmSnapshots},
      {"POST", "^/api/vms/(\\d+)/snapshots$", postVmSnapshot},
      {"POST", "^/api/vms/(\\d+)/snapshots/restore/(.+)$", postVmSnapshotRestore},
      {"DELETE", "^/api/vms/(\\d+)/snapshots/(.+)$", deleteVmSnapshot},
      {"GET", "^/api/vms/isos$", getVmIsos},
      {"GET", "^/api/vms/storage$", getVmStorage},
      {"DELETE", "^/api/vms/isos/(.+)$", deleteVmIso},
      {"POST", "^/api/vms/isos/upload$", postVmIsoUpload},
      {"POST", "^/api/vms/isos/upload/chunk$", postVmIsoUploadChunk},
      {"GET", "^/api/vms/isos/upload/status$", getVmIsoUploadStatus},
      {"POST", "^/api/vms/isos/upload/complete$", postVmIsoUploadComplete},
    };
  }

}  // namespace confighttp
