/*
 * Runs one attempt of a queued configure or revert and decides whether the scheduler goes on: a
 * run that returns without requesting the stop is repeated. The revert task carries the displays
 * of its last hard failure from run to run.
 */
#include "display/retry_tasks.h"

#include "foundation/logging.h"

namespace display_device {

  namespace {

    StringSet device_keys(const DeviceEntryList &devices) {
      StringSet keys;
      for (const auto &device : devices) {
        keys.insert(device.device_id + " - " + device.friendly_name);
      }
      return keys;
    }

  }  // namespace

  void configure_retry_task::operator()(SettingsManagerInterface &manager, SchedulerStopToken &token) {
    // A failure other than "try again later" is final as well and ends the task.
    if (manager.applyConfiguration(configuration) != SettingsManagerInterface::result_try_again_later) {
      token.requestStop();
    }
  }

  void revert_retry_task::operator()(SettingsManagerInterface &manager, SchedulerStopToken &token) {
    if (single_attempt) {
      manager.revertConfiguration();
      token.requestStop();
      return;
    }

    auto keys = device_keys(manager.listDevices());
    // The remembered set starts empty, so while no display is listed no revert is tried.
    if (keys == last_device_keys) {
      BOOST_LOG(debug_log) << "Skipping reverting configuration, because no newly added/removed devices were detected since last check. Currently available devices:\n"
                           << writeJsonText(keys, 2);
      return;
    }

    const int result = manager.revertConfiguration();
    if (result == SettingsManagerInterface::result_ok) {
      token.requestStop();
    }
    else if (result != SettingsManagerInterface::result_try_again_later) {
      BOOST_LOG(warning_log) << "Failed to revert display device configuration (will retry once devices are added or removed). Enabling all of the available devices:\n"
                             << writeJsonText(keys, 2);
      // Recorded only on a hard failure; after "try again later" the sets still differ, so the
      // next run reverts again.
      last_device_keys = std::move(keys);
    }
  }

}  // namespace display_device
