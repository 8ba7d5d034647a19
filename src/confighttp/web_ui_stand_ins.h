#pragma once
// Neighbours the web UI calls that are not part of this build yet: the
// browser hosting status. Each stand-in answers like a subsystem that is
// present but idle; the subsystem that arrives replaces its stand-in here
// with its own header and code.

#include "confighttp/web_exchange.h"

#include <nlohmann/json.hpp>

namespace browser {
  // {"enabled": browser_enable, "mode": browser_tls_mode}.
  nlohmann::json status_json();
}  // namespace browser
