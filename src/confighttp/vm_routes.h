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

}  // namespace confighttp
