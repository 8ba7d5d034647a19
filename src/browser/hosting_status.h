#pragma once
// The process-wide browser hosting status the web administration API shows.
// It exists whether or not browser hosting runs: "disabled" from program
// start, then whatever the hosting service or the gateway's HTTPS reports
// publish. Each publication replaces the whole object, so readers always
// see one whole status.

#include <nlohmann/json.hpp>

namespace browser {

  void publish_status(nlohmann::json status);

  // The status with "enabled" (browser_enable) and "mode" (browser_tls_mode)
  // set from the current settings. Never fails.
  nlohmann::json status_json();

}  // namespace browser
