#pragma once
// The host's single entry point for changing a physical display's settings
// for a stream and restoring them afterwards. One process-wide session holds
// a mutex, a slot for the retry scheduler that owns the platform's settings
// manager, and the revert delay.
//
// This platform has no display settings manager: the slot stays empty, so
// configuring, reverting, stopping retries and resetting succeed without
// effect, listing gives no displays and output names pass through. The
// configuration of each stream is still computed and logged.

#include "display/session_configuration.h"
#include "display_device/settings_manager_interface.h"
#include "foundation/config.h"
#include "foundation/deinit.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace display_device {

  // Makes the platform's settings manager, which keeps what it must undo in
  // the persistence file; null where the platform has none (as here).
  using settings_manager_factory =
    std::function<std::unique_ptr<SettingsManagerInterface>(const std::filesystem::path &persistence_file, const config::video_t &video)>;

  // Reverts and tears down any earlier session, records the revert delay and
  // returns the session guard (never null). Destroying the guard reverts once
  // and ends the session. With a factory whose manager exists, that manager
  // gets the slot and one revert undoes what a crashed run left behind.
  [[nodiscard]] std::unique_ptr<platf::deinit_t> init(const std::filesystem::path &persistence_file, const config::video_t &video);
  [[nodiscard]] std::unique_ptr<platf::deinit_t> init(const std::filesystem::path &persistence_file, const config::video_t &video,
                                                      const settings_manager_factory &make_settings_manager);

  // For each launch, resume and browser stream: configures the display as the
  // settings ask, or (configuration disabled) reverts it unless the host runs
  // as a VM guest. A configuration that fails to compute does neither.
  void configure_for_session(const config::video_t &video, const session_request &request);

  template <class Launch>
  void configure_for_session(const config::video_t &video, const Launch &launch) {
    configure_for_session(video, session_request_from(launch));
  }

  // Applies the configuration at once, then retries every 5 s while the
  // manager answers "try again later".
  void configure_display(const SingleDisplayConfiguration &configuration);

  // After a stream: the first attempt after the revert delay (at once for 0),
  // then every 5 s until reverted. Does nothing for a VM guest.
  void revert_configuration();

  // At the end of a stream (the last native one, or a browser stream): reverts
  // when no application runs any more; while one still runs, only with the
  // setting dd_config_revert_on_disconnect.
  void revert_after_stream(const config::video_t &video, bool application_running);

  enum class revert_option_e {
    single_attempt,
    repeated,
    delayed_repeated
  };

  // The caller holds the session mutex (see session_mutex).
  void revert_configuration_unlocked(revert_option_e option);

  // Drops the queued configure or revert task.
  void stop_configuration_retries();

  // Drops the queued task and resets the manager's persisted state.
  bool reset_persistence();

  std::string resolve_output_name(const std::string &output_name);

  DeviceEntryList list_display_devices();

  // Serialises every operation above; taken before the scheduler's own mutex.
  std::mutex &session_mutex();

}  // namespace display_device
