#pragma once
// The web UI's reports on the host itself and its restart: readiness while
// the host starts, browser hosting status, the interface language, restart.

#include "confighttp/web_exchange.h"

#include "foundation/startup_stage.h"
#include "video/encoder_probe.h"

#include <nlohmann/json.hpp>

namespace confighttp {

  struct readiness_facts {
    bool application_ready = false;  // and no shutdown requested
    bool listeners_ready = false;
    startup_stage_snapshot_t stage {};
    video::encoder_probe_status_t probe {};
  };

  // The readiness report (keys sorted when written).
  nlohmann::json readiness_report(const readiness_facts &facts);

  void getReadiness(response_ptr response, request_ptr request);
  void getBrowserStatus(response_ptr response, request_ptr request);
  void getConfigLocale(response_ptr response, request_ptr request);
  void restart(response_ptr response, request_ptr request);

}  // namespace confighttp
