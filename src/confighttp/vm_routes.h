#pragma once
// The VM half of the web UI's route table.

#include "confighttp/web_exchange.h"

#include <vector>

namespace confighttp {

  struct web_route {
    const char *method;
    const char *pattern;
    web_handler handler;
  };

  std::vector<web_route> vm_web_routes();

  // The guest agent's side: a token fetched by the administrator, then the
  // guest's register, heartbeat and deregister, whose only credential is
  // that token.
  void getVmTrustToken(response_ptr response, request_ptr request);
  void postVmRegister(response_ptr response, request_ptr request);
  void postVmHeartbeat(response_ptr response, request_ptr request);
  void postVmDeregister(response_ptr response, request_ptr request);

  // GPU state and health, guest leases and running proxy sessions.
  void getVmDiagnostics(response_ptr response, request_ptr request);

  // The administrator's routes, each behind the web login. They answer 200
  // with a JSON object whose "status" tells the outcome.
  void getVms(response_ptr response, request_ptr request);
  void postVmCreate(response_ptr response, request_ptr request);
  void deleteVm(response_ptr response, request_ptr request);
  void postVmStart(response_ptr response, request_ptr request);
  void postVmStop(response_ptr response, request_ptr request);
  void getVmPreflight(response_ptr response, request_ptr request);
  void getVmReadiness(response_ptr response, request_ptr request);
  void postVmRecoverGpu(response_ptr response, request_ptr request);
  void postVmBindVfio(response_ptr response, request_ptr request);
  void postVmBindHost(response_ptr response, request_ptr request);
  void postVmTransition(response_ptr response, request_ptr request);
  void postVmConsole(response_ptr response, request_ptr request);
  void getVmSnapshots(response_ptr response, request_ptr request);
  void postVmSnapshot(response_ptr response, request_ptr request);
  void postVmSnapshotRestore(response_ptr response, request_ptr request);
  void deleteVmSnapshot(response_ptr response, request_ptr request);
  void getVmIsos(response_ptr response, request_ptr request);
  void getVmStorage(response_ptr response, request_ptr request);
  void deleteVmIso(response_ptr response, request_ptr request);
  void postVmIsoUpload(response_ptr response, request_ptr request);
  void postVmIsoUploadChunk(response_ptr response, request_ptr request);
  void getVmIsoUploadStatus(response_ptr response, request_ptr request);
  void postVmIsoUploadComplete(response_ptr response, request_ptr request);

}  // namespace confighttp
