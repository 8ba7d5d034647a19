/*
 * Builds the status object from two configuration values, read at each call.
 */
#include "confighttp/web_ui_stand_ins.h"

#include "foundation/config.h"

namespace browser {
  nlohmann::json status_json() {
    return {{"enabled", config::browser.browser_enable}, {"mode", config::browser.browser_tls_mode}};
  }
}  // namespace browser
