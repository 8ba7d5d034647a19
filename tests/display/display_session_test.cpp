/*
 * Drives the display session's entry points with a scripted settings manager and checks when a
 * configuration is applied, when a revert is queued or run, and when the display is left alone.
 * init() installs the manager and returns a guard; dropping that guard reverts and empties the
 * slot. Script and manager share one record of calls, and tests lock its mutex because a delayed
 * revert runs on a worker thread. The last two tests call the retry tasks directly, with a manager
 * and stop token of their own.
 */
#include "display/display_session.h"
#include "display/retry_tasks.h"

#include "log_lines.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "test_settings_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace display_device;
using namespace std::chrono_literals;
using test_support::log_line;
using test_support::log_text;
using test_support::manager_script;
using test_support::test_manager_factory;

namespace {

  // Scripted as the result of a revert, this leads to the failure path with its warning, unlike
  // success or try-again-later.
  constexpr int revert_failed = 2;

  // The fields a launch record carries, among others the session ignores.
  struct launch_record {
    std::string unique_id {"client"};
    int width {1920};
    int height {1080};
    int fps {60};
    bool enable_hdr {true};
    bool enable_sops {true};
    int surround_info {196610};
  };

  class DisplaySession: public testing::Test {
  protected:
    void SetUp() override {
      ::unsetenv("VELTRANE_VM_GUEST");
    }

    void TearDown() override {
      // Ends the session while the log capture and the temporary directory still exist, since
      // dropping the guard can still log and touch the state file.
      guard_.reset();
      ::unsetenv("VELTRANE_VM_GUEST");
    }

    std::filesystem::path state_file() const { return dir_ / "display_device.state"; }

    // Option 0 asks for no configuration and so leads to a revert, while 1 only verifies the
    // display. The delay is how long a revert waits, and 0 makes it run on the calling thread.
    static config::video_t video(int option, std::int64_t revert_delay = 3000) {
      config::video_t v;
      v.output_name = "DP-1";
      v.dd_configuration_option = option;
      v.dd_config_revert_delay = std::chrono::milliseconds {revert_delay};
      return v;
    }

    // A session whose settings manager the test scripts; the start-up revert is forgotten.
    std::shared_ptr<manager_script> start_with_manager(std::int64_t revert_delay) {
      auto script = std::make_shared<manager_script>();
      guard_ = init(state_file(), video(1, revert_delay), test_manager_factory(script));
      std::lock_guard lock {script->mutex};
      // init() has already made its start-up revert when it returns. Clearing the record lets each
      // test count from zero.
      script->reverts.clear();
      script->revert_threads.clear();
      return script;
    }

    // Takes the mutex itself, so tests call it only outside the blocks that hold the lock.
    std::size_t reverts(manager_script &script) {
      std::lock_guard lock {script.mutex};
      return script.reverts.size();
    }

    std::size_t applied(manager_script &script) {
      std::lock_guard lock {script.mutex};
      return script.applied.size();
    }

    // What the host logged since the last call.
    std::string new_log() {
      auto all = log_.text();
      // The minimum keeps the start within the text; substr would throw if the log had become
      // shorter than what was already seen.
      auto fresh = all.substr(std::min(seen_, all.size()));
      seen_ = all.size();
      return fresh;
    }

    log_capture log_;
    std::size_t seen_ {0};
    test_support::temp_directory dir_ {"display-session"};
    // Declared last and therefore destroyed first, before the directory and the log capture it may
    // still need.
    std::unique_ptr<platf::deinit_t> guard_;
  };

  // What video(1) and an unchanged launch_record must compute to: the output DP-1 at 1920x1080,
  // 60/1 Hz, with HDR on.
  const SingleDisplayConfiguration full_hd_verify {"DP-1", SingleDisplayConfiguration::DevicePreparation::VerifyOnly,
                                                   PixelSize {1920, 1080}, FractionOrNumber {Fraction {60, 1}}, HdrState::Enabled};

}  // namespace

TEST_F(DisplaySession, WithoutASettingsManagerEverythingSucceedsWithoutEffect) {
  // No manager factory is passed, so the session has a guard but nothing that could reach a
  // display.
  guard_ = init(state_file(), video(0));
  ASSERT_TRUE(guard_);

  configure_for_session(video(0), launch_record {});
  EXPECT_EQ(new_log(), "") << "the default settings ask for a revert, which logs nothing";

  auto verify_only = video(1);
  verify_only.dd_mode_remapping.mixed = {{"1920x1080", "60", "2560x1440", ""}};
  configure_for_session(verify_only, launch_record {});
  // The remapping is logged although there is no manager, which shows that the configuration is
  // computed before anyone asks whether it can be applied.
  EXPECT_EQ(new_log(), log_text({
                           {"Debug", "Trying to remap display modes..."},
                           {"Info", "Remapping requested display mode. Entry:\n  - requested resolution: 1920x1080\n"
                                    "  - requested FPS: 60\n  - final resolution: 2560x1440\n  - final refresh rate: "},
                         }));

  revert_configuration();
  stop_configuration_retries();
  EXPECT_TRUE(reset_persistence());
  // With no manager to ask, a name comes back unchanged, whether empty or not.
  EXPECT_EQ(resolve_output_name(""), "");
  EXPECT_EQ(resolve_output_name("HDMI-1"), "HDMI-1");
  EXPECT_TRUE(list_display_devices().empty());
  guard_.reset();
  EXPECT_EQ(new_log(), "");
  EXPECT_FALSE(std::filesystem::exists(state_file())) << "nothing writes the persistence file without a settings manager";
}

TEST_F(DisplaySession, AConfigurationIsAppliedAtOnceOnTheCallersThread) {
  auto script = start_with_manager(3000);
  configure_for_session(video(1), launch_record {});
  std::lock_guard lock {script->mutex};
  // Checked straight after the call with no waiting, so a configuration that was merely queued
  // would fail here.
  ASSERT_EQ(script->applied.size(), 1u);
  EXPECT_TRUE(script->applied[0] == full_hd_verify) << writeJsonText(script->applied[0]);
}

TEST_F(DisplaySession, ARevertWaitsTheDelayAndRunsOnTheWorker) {
  auto script = start_with_manager(80);
  // Taken before the call, so the measured span cannot come out shorter than the delay.
  const auto asked = std::chrono::steady_clock::now();
  revert_configuration();
  EXPECT_EQ(reverts(*script), 0u) << "nothing happens at once with a delay";
  ASSERT_EQ(script->wait_for_reverts(1), 1u);
  std::lock_guard lock {script->mutex};
  EXPECT_GE(script->reverts[0] - asked, 80ms);
  EXPECT_NE(script->revert_threads[0], std::this_thread::get_id());
}

TEST_F(DisplaySession, WithoutADelayTheRevertRunsAtOnce) {
  auto script = start_with_manager(0);
  revert_configuration();
  std::lock_guard lock {script->mutex};
  ASSERT_EQ(script->reverts.size(), 1u);
  // With no delay the revert is made before the call returns, on this very thread and not on the
  // worker.
  EXPECT_EQ(script->revert_threads[0], std::this_thread::get_id());
}

// Queues a revert three times and follows each with other work before its 80 ms have passed. A
// revert left in the queue would undo the display settings of a session that has since begun.
TEST_F(DisplaySession, LaterWorkDropsAPendingRevert) {
  auto script = start_with_manager(80);
  revert_configuration();
  configure_for_session(video(1), launch_record {});
  EXPECT_EQ(applied(*script), 1u);

  revert_configuration();
  stop_configuration_retries();

  revert_configuration();
  {
    // The lock is held only for the change and released before reset_persistence() reaches the
    // manager, which uses the same record.
    std::lock_guard lock {script->mutex};
    script->reset_result = false;
  }
  EXPECT_FALSE(reset_persistence()) << "the manager's answer is returned";

  // Well beyond the 80 ms delay, so any revert still queued would have run by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reverts(*script), 0u) << "a configure, a stop and a reset each drop the revert queued before";
  std::lock_guard lock {script->mutex};
  EXPECT_EQ(script->resets, 1);
}

TEST_F(DisplaySession, TheDisabledKindRevertsUnlessTheHostIsAVmGuest) {
  auto script = start_with_manager(0);
  configure_for_session(video(0), launch_record {});
  EXPECT_EQ(reverts(*script), 1u);

  ::setenv("VELTRANE_VM_GUEST", "", 1);
  configure_for_session(video(0), launch_record {});
  revert_configuration();
  // The count stays at 1: in a guest neither the disabled kind nor a direct request reverts.
  EXPECT_EQ(reverts(*script), 1u) << "a VM guest leaves its display alone";
  configure_for_session(video(1), launch_record {});
  EXPECT_EQ(applied(*script), 1u) << "but a computed configuration still reaches the display";
}

// The display is kept only when the application still runs and reverting on disconnect is off. In
// the four rows the expected count goes 0, 1, 2, 3; with no delay each revert is already counted
// when the call returns.
TEST_F(DisplaySession, AStreamEndRevertsUnlessItsApplicationStillRuns) {
  struct end_case {
    bool application_running;
    bool revert_on_disconnect;
    bool reverts;
  };
  auto script = start_with_manager(0);
  std::size_t expected = 0;
  for (const auto &c : std::vector<end_case> {{true, false, false}, {true, true, true}, {false, false, true}, {false, true, true}}) {
    auto settings = video(1);
    settings.dd_config_revert_on_disconnect = c.revert_on_disconnect;
    revert_after_stream(settings, c.application_running);
    expected += c.reverts ? 1 : 0;
    EXPECT_EQ(reverts(*script), expected) << "running " << c.application_running << ", revert on disconnect " << c.revert_on_disconnect;
  }
}

TEST_F(DisplaySession, AConfigurationThatFailsToComputeNeitherConfiguresNorReverts) {
  auto script = start_with_manager(0);
  auto manual = video(1);
  // Asks for a manual resolution without giving one, so no configuration can be computed.
  // Reverting instead would change the display because of a faulty setting.
  manual.dd_resolution_option = 2;
  configure_for_session(manual, launch_record {});
  EXPECT_EQ(applied(*script), 0u);
  EXPECT_EQ(reverts(*script), 0u);
  EXPECT_EQ(new_log(), log_text({{"Error", "Manual resolution must be specified!"}}));
}

TEST_F(DisplaySession, QueriesGoThroughTheManager) {
  auto script = start_with_manager(3000);
  {
    std::lock_guard lock {script->mutex};
    script->devices = {{"{id}", "DP-1", "Monitor", std::nullopt, DeviceState {}}};
  }
  // The answer has the manager's wording, whereas without a manager the name would come back as
  // given.
  EXPECT_EQ(resolve_output_name("DP-1"), "display of DP-1");
  const auto devices = list_display_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_TRUE(devices[0].info) << "an active display carries its state";
}

TEST_F(DisplaySession, DroppingTheGuardRevertsOnceAndEndsTheSession) {
  auto script = start_with_manager(3000);
  guard_.reset();
  {
    std::lock_guard lock {script->mutex};
    // The guard does not wait for the 3000 ms delay: the one revert is already recorded when
    // reset() returns.
    EXPECT_EQ(script->reverts.size(), 1u);
    EXPECT_TRUE(script->destroyed);
  }
  EXPECT_EQ(resolve_output_name("DP-1"), "DP-1") << "the slot is empty again";
}

TEST_F(DisplaySession, PersistedStateIsReadBackAfterARestart) {
  auto first = start_with_manager(3000);
  configure_for_session(video(1), launch_record {});
  ASSERT_TRUE(std::filesystem::exists(state_file()));
  std::vector<std::filesystem::path> files;
  for (const auto &item : std::filesystem::directory_iterator(dir_.path())) {
    files.push_back(item.path());
  }
  EXPECT_EQ(files, std::vector<std::filesystem::path> {state_file()}) << "no temporary file stays behind";

  // The run ends without a revert, as after a crash; the next start-up finds the state.
  {
    std::lock_guard lock {first->mutex};
    // Makes the first manager's next revert fail, so ending that run cannot clear the saved state.
    first->revert_results = {revert_failed};
  }
  // The crashed run's guard is never dropped before the new start-up.
  auto second = std::make_shared<manager_script>();
  // Starts a second session while the first guard is still held in guard_. The new one takes the
  // slot, and the first manager is destroyed in the process.
  auto restarted = init(state_file(), video(1), test_manager_factory(second));
  {
    std::lock_guard lock {first->mutex};
    EXPECT_TRUE(first->destroyed);
  }
  {
    std::lock_guard lock {second->mutex};
    // The second manager has its own script and was never given a configuration, so what it
    // restored can only come from the state file.
    ASSERT_TRUE(second->restored);
    EXPECT_TRUE(*second->restored == full_hd_verify);
    EXPECT_EQ(second->reverts.size(), 1u) << "the start-up undoes what the earlier run left";
  }
  // The start-up revert succeeded, so nothing is left to undo and the saved state is removed.
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  restarted.reset();
}

TEST_F(DisplaySession, RevertTaskRetriesAFailureOnlyOnceDisplaysChange) {
  auto script = std::make_shared<manager_script>();
  script->devices.clear();
  test_support::test_settings_manager manager {script, state_file()};
  // The first member selects a single attempt, and the second is the set of displays seen last,
  // empty at the start. The task object keeps that set from one run to the next.
  revert_retry_task task {false, {}};
  auto run = [&]() {
    // Each run gets a new token, so the return value tells whether this run asked for the
    // repetition to stop.
    SchedulerStopToken token {nullptr};
    task(manager, token);
    return token.stopRequested();
  };
  const std::string skipping = "Skipping reverting configuration, because no newly added/removed devices were detected since last check. Currently available devices:\n";
  const std::string two_displays = "[\n  \"a - Monitor\",\n  \"b - TV\"\n]";

  EXPECT_FALSE(run());
  EXPECT_EQ(reverts(*script), 0u) << "no displays at the first run match the empty last set";
  EXPECT_EQ(new_log(), log_text({{"Debug", skipping + "[]"}}));

  {
    std::lock_guard lock {script->mutex};
    // Scripted with b ahead of a, while the expected log lists a first: the set is sorted, so a
    // mere change of order does not count as a change of displays.
    script->devices = {{"b", "", "TV", {}, {}}, {"a", "", "Monitor", {}, {}}};
    // Used up one per revert. The first failure stores the set {a, b}, so the next run with the
    // same displays skips. Adding c allows a retry, the two try-again-later results leave {a, b}
    // stored and so allow another each time, and the fourth revert, with no scripted result left,
    // succeeds and stops.
    script->revert_results = {revert_failed, SettingsManagerInterface::result_try_again_later, SettingsManagerInterface::result_try_again_later};
  }
  EXPECT_FALSE(run());
  EXPECT_EQ(new_log(), log_text({
                           {"Warning", "Failed to revert display device configuration (will retry once devices are added or removed). "
                                       "Enabling all of the available devices:\n" + two_displays}}));
  EXPECT_FALSE(run());
  EXPECT_EQ(reverts(*script), 1u);
  EXPECT_EQ(new_log(), log_text({{"Debug", skipping + two_displays}}));

  {
    std::lock_guard lock {script->mutex};
    script->devices.push_back({"c", "", "Projector", {}, {}});
  }
  EXPECT_FALSE(run());
  EXPECT_FALSE(run()) << "try-again-later keeps the last set, so the changed set is retried again";
  EXPECT_EQ(reverts(*script), 3u);
  EXPECT_TRUE(run()) << "a successful revert stops the repetition";
  EXPECT_EQ(reverts(*script), 4u);

  // With a single attempt even a failure ends the task, although the repeating kind would wait for
  // the displays to change.
  revert_retry_task once {true, {}};
  {
    std::lock_guard lock {script->mutex};
    script->revert_results = {revert_failed};
  }
  SchedulerStopToken token {nullptr};
  once(manager, token);
  EXPECT_TRUE(token.stopRequested()) << "a single attempt stops whatever the result";
  EXPECT_EQ(reverts(*script), 5u);
}

TEST_F(DisplaySession, TheConfigureTaskRepeatsOnlyWhileAskedToTryAgain) {
  auto script = std::make_shared<manager_script>();
  test_support::test_settings_manager manager {script, state_file()};
  configure_retry_task task {full_hd_verify};
  // Only try-again-later keeps the task going. The 7 stands for any other result, which stops it
  // just as success does, so a permanent failure is not repeated.
  for (int result : {SettingsManagerInterface::result_try_again_later, SettingsManagerInterface::result_ok, 7}) {
    {
      std::lock_guard lock {script->mutex};
      script->apply_result = result;
    }
    SchedulerStopToken token {nullptr};
    task(manager, token);
    EXPECT_EQ(token.stopRequested(), result != SettingsManagerInterface::result_try_again_later) << result;
  }
  // Each run applies the configuration once, whatever the earlier result was.
  EXPECT_EQ(applied(*script), 3u);
}
