/*
 * Applies and reverts display configurations through one retry scheduler, kept in a process-wide
 * slot behind one mutex. init fills the slot only when a factory is given and returns a manager;
 * the object it returns reverts once and empties the slot when destroyed. Without a scheduler,
 * configuring and reverting do nothing, resetting reports success, names resolve to themselves and
 * the device list is empty. Public calls take the mutex themselves, except
 * revert_configuration_unlocked, whose caller must hold it.
 */
#include "display/display_session.h"

#include "display/retry_tasks.h"
#include "display_device/retry_scheduler.h"
#include "foundation/logging.h"

#include <chrono>
#include <cstdlib>

namespace display_device {

  namespace {

    using namespace std::chrono_literals;
    using scheduler_t = RetryScheduler<SettingsManagerInterface>;
    using Execution = SchedulerOptions::Execution;

    constexpr std::chrono::milliseconds retry_interval = 5000ms;

    // The mutex guards both slot and revert_delay.
    struct session_state {
      std::mutex mutex;
      std::unique_ptr<scheduler_t> slot;  // empty for the whole run on this platform
      std::chrono::milliseconds revert_delay {0};
    };

    session_state &session() {
      static session_state state;
      return state;
    }

    // Inside a VM the host's display belongs to the hypervisor's viewer.
    bool running_as_vm_guest() {
      return std::getenv("VELTRANE_VM_GUEST") != nullptr;
    }

    // Called with the session mutex held; the scheduler's teardown joins its worker.
    void tear_down_slot() {
      // Moved out first, so the slot is already empty while the scheduler is being destroyed.
      auto previous = std::move(session().slot);
      previous.reset();
    }

    class deinit_t: public platf::deinit_t {
    public:
      ~deinit_t() override {
        std::lock_guard lock {session().mutex};
        // An exception leaving a destructor would end the process, so a failed revert is logged
        // and the teardown still follows. The revert must come first because it needs the slot.
        try {
          revert_configuration_unlocked(revert_option_e::single_attempt);
        }
        catch (const std::exception &error) {
          BOOST_LOG(fatal_log) << error.what();
        }
        tear_down_slot();
      }
    };

    // Needs the mutex held and a filled slot. It hides the stop token, so a query made through it
    // leaves scheduled retries running.
    template <class Function>
    auto with_manager(Function &&function) {
      return session().slot->executeImpl([&function](SettingsManagerInterface &manager, SchedulerStopToken &) {
        return function(manager);
      });
    }

  }  // namespace

  std::mutex &session_mutex() {
    return session().mutex;
  }

  std::unique_ptr<platf::deinit_t> init(const std::filesystem::path &persistence_file, const config::video_t &video) {
    return init(persistence_file, video, {});
  }

  std::unique_ptr<platf::deinit_t> init(const std::filesystem::path &persistence_file, const config::video_t &video,
                                        const settings_manager_factory &make_settings_manager) {
    std::lock_guard lock {session().mutex};
    // On a repeated init the old scheduler gets its revert before it is torn down; on the first
    // one the slot is empty and this does nothing.
    revert_configuration_unlocked(revert_option_e::single_attempt);
    session().revert_delay = video.dd_config_revert_delay;
    tear_down_slot();

    if (make_settings_manager) {
      if (auto manager = make_settings_manager(persistence_file, video)) {
        session().slot = std::make_unique<scheduler_t>(std::move(manager));
        // A run that ended without reverting left its state in the persistence file.
        revert_configuration_unlocked(revert_option_e::single_attempt);
      }
    }
    return std::make_unique<deinit_t>();
  }

  // A result that is neither a configuration nor configuration_disabled leaves the display as it
  // is. No lock is held around configure_display, which takes the non-recursive mutex itself.
  void configure_for_session(const config::video_t &video, const session_request &request) {
    auto result = make_session_configuration(video, request);
    if (const auto *configuration = std::get_if<SingleDisplayConfiguration>(&result)) {
      configure_display(*configuration);
    }
    else if (std::holds_alternative<configuration_disabled>(result) && !running_as_vm_guest()) {
      std::lock_guard lock {session().mutex};
      revert_configuration_unlocked(revert_option_e::delayed_repeated);
    }
  }

  void configure_display(const SingleDisplayConfiguration &configuration) {
    std::lock_guard lock {session().mutex};
    if (!session().slot) {
      return;
    }
    session().slot->schedule(configure_retry_task {configuration}, {{retry_interval}, Execution::RunNow});
  }

  void revert_configuration() {
    if (running_as_vm_guest()) {
      return;
    }
    std::lock_guard lock {session().mutex};
    revert_configuration_unlocked(revert_option_e::delayed_repeated);
  }

  // The configuration stays only when the application still runs and
  // dd_config_revert_on_disconnect is off.
  void revert_after_stream(const config::video_t &video, bool application_running) {
    if (!application_running || video.dd_config_revert_on_disconnect) {
      revert_configuration();
    }
  }

  // With a revert_delay of 3000 ms, delayed_repeated passes the waits 3000 ms and 5000 ms with
  // QueueOnly. With a delay of 0, or for single_attempt, it passes 5000 ms with RunNow. The task's
  // first member is true only for single_attempt.
  void revert_configuration_unlocked(revert_option_e option) {
    auto &state = session();
    if (!state.slot) {
      return;
    }
    SchedulerOptions options {{retry_interval}, Execution::RunNow};
    if (option == revert_option_e::delayed_repeated && state.revert_delay > 0ms) {
      options = {{state.revert_delay, retry_interval}, Execution::QueueOnly};
    }
    state.slot->schedule(revert_retry_task {option == revert_option_e::single_attempt, {}}, options);
  }

  void stop_configuration_retries() {
    std::lock_guard lock {session().mutex};
    if (!session().slot) {
      return;
    }
    // Uses executeImpl directly because with_manager does not hand on the stop token.
    session().slot->executeImpl([](SettingsManagerInterface &, SchedulerStopToken &token) {
      token.requestStop();
    });
  }

  bool reset_persistence() {
    std::lock_guard lock {session().mutex};
    if (!session().slot) {
      return true;
    }
    return session().slot->executeImpl([](SettingsManagerInterface &manager, SchedulerStopToken &token) {
      // Retries are asked to stop before the state is reset, so that none goes on working from it
      // afterwards.
      token.requestStop();
      return manager.resetPersistedState();
    });
  }

  std::string resolve_output_name(const std::string &output_name) {
    std::lock_guard lock {session().mutex};
    if (!session().slot) {
      return output_name;
    }
    return with_manager([&output_name](SettingsManagerInterface &manager) {
      return manager.displayNameFor(output_name);
    });
  }

  DeviceEntryList list_display_devices() {
    std::lock_guard lock {session().mutex};
    if (!session().slot) {
      return {};
    }
    return with_manager([](SettingsManagerInterface &manager) {
      return manager.listDevices();
    });
  }

}  // namespace display_device
