#pragma once
// Neighbours the web UI calls that are not part of this build yet: the
// browser hosting status and the VM half of the route table. Each stand-in
// answers like a subsystem that is present but idle; the subsystem that
// arrives replaces its stand-in here with its own header and code.

#include "confighttp/web_exchange.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace browser {
  // {"enabled": browser_enable, "mode": browser_tls_mode}.
  nlohmann::json status_json();
}  // namespace browser

namespace confighttp {
  struct web_route {
    const char *method;
    const char *pattern;
    web_handler handler;
  };

  // The VM routes (list, create, start, ISO library, guest registration, ...).
  std::vector<web_route> vm_web_routes();
}  // namespace confighttp
