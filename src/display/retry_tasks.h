#pragma once
// The two kinds of queued work of the display-device session. The scheduler
// repeats a task until the task requests the stop on its token.

#include "display_device/json.h"
#include "display_device/retry_scheduler.h"
#include "display_device/settings_manager_interface.h"

namespace display_device {

  // Applies its own copy of the configuration until the manager's answer is final.
  struct configure_retry_task {
    SingleDisplayConfiguration configuration;

    void operator()(SettingsManagerInterface &manager, SchedulerStopToken &token);
  };

  // Reverts the configuration. After a failed revert it tries again only once
  // displays were added or removed; "try again later" is retried every time.
  struct revert_retry_task {
    bool single_attempt {};
    StringSet last_device_keys;  // "<device_id> - <friendly_name>" of the displays last seen

    void operator()(SettingsManagerInterface &manager, SchedulerStopToken &token);
  };

}  // namespace display_device
