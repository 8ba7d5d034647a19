#include "confighttp/vm_routes.h"
#include "confighttp/request_rules.h"

namespace confighttp {

  namespace {
    // The administrator's routes that change state take only these bodies,
    // which a page of another origin cannot send without asking first (the
    // upload's form body is refused by the origin rule instead). The guest
    // agent's routes carry their own credential in the body and keep the
    // framing guests speak.
    web_handler json_body(web_handler handler) {
      return with_body_type("application/json", std::move(handler));
    }
  }  // namespace

  std::vector<web_route> vm_web_routes() {
    return {
      {"GET", "^/api/vms/diagnostics$", getVmDiagnostics},
      {"GET", "^/api/vms/trust-token$", getVmTrustToken},
      {"POST", "^/api/vm/register$", postVmRegister},
      {"POST", "^/api/vm/heartbeat$", postVmHeartbeat},
      {"POST", "^/api/vm/deregister$", postVmDeregister},
      {"GET", "^/api/vms/?$", getVms},
      {"POST", "^/api/vms/?$", json_body(postVmCreate)},
      {"DELETE", "^/api/vms/(\\d+)$", deleteVm},
      {"POST", "^/api/vms/(\\d+)/start$", json_body(postVmStart)},
      {"POST", "^/api/vms/(\\d+)/stop$", json_body(postVmStop)},
      {"POST", "^/api/vms/(\\d+)/force-stop$", json_body(postVmStop)},
      {"GET", "^/api/vms/(\\d+)/preflight$", getVmPreflight},
      {"GET", "^/api/vms/readiness$", getVmReadiness},
      {"POST", "^/api/vms/recover-gpu$", json_body(postVmRecoverGpu)},
      {"POST", "^/api/vms/bind-vfio$", json_body(postVmBindVfio)},
      {"POST", "^/api/vms/bind-host$", json_body(postVmBindHost)},
      {"POST", "^/api/vms/transition$", json_body(postVmTransition)},
      {"POST", "^/api/vms/(\\d+)/console$", json_body(postVmConsole)},
      {"GET", "^/api/vms/(\\d+)/snapshots$", getVmSnapshots},
      {"POST", "^/api/vms/(\\d+)/snapshots$", json_body(postVmSnapshot)},
      {"POST", "^/api/vms/(\\d+)/snapshots/restore/(.+)$", json_body(postVmSnapshotRestore)},
      {"DELETE", "^/api/vms/(\\d+)/snapshots/(.+)$", deleteVmSnapshot},
      {"GET", "^/api/vms/isos$", getVmIsos},
      {"GET", "^/api/vms/storage$", getVmStorage},
      {"DELETE", "^/api/vms/isos/(.+)$", deleteVmIso},
      {"POST", "^/api/vms/isos/upload$", with_body_type("multipart/form-data", postVmIsoUpload)},
      {"POST", "^/api/vms/isos/upload/chunk$", with_body_type("application/octet-stream", postVmIsoUploadChunk)},
      {"GET", "^/api/vms/isos/upload/status$", getVmIsoUploadStatus},
      {"POST", "^/api/vms/isos/upload/complete$", json_body(postVmIsoUploadComplete)},
    };
  }

}  // namespace confighttp
