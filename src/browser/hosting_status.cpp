/*
 * Keeps the one status object behind a mutex: publishers swap a whole new object in, readers copy
 * the current one out and add two settings to their copy.
 */
#include "browser/hosting_status.h"

#include "foundation/config.h"

#include <mutex>

namespace browser {

  namespace {
    struct hosting_status_t {
      std::mutex mutex;
      nlohmann::json status {{"state", "disabled"}, {"message", "Browser hosting is disabled."}};
    };

    // Built on the first call, which C++ guarantees happens once even when threads race for it.
    hosting_status_t &hosting_status() {
      static hosting_status_t status;
      return status;
    }
  }  // namespace

  void publish_status(nlohmann::json status) {
    auto &slot = hosting_status();
    std::lock_guard lock {slot.mutex};
    // Swapped under the lock; the old object is freed after it.
    slot.status.swap(status);
  }

  nlohmann::json status_json() {
    nlohmann::json copy;
    {
      auto &slot = hosting_status();
      std::lock_guard lock {slot.mutex};
      copy = slot.status;
    }
    copy["enabled"] = config::browser.browser_enable;
    copy["mode"] = config::browser.browser_tls_mode;
    return copy;
  }

}  // namespace browser
