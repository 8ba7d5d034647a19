#pragma once
// Test-only display settings manager: records what the session asks of it,
// answers as the test scripts, and keeps the applied configuration in the
// persistence file the way a platform's manager would.

#include "display/display_session.h"
#include "display/persistence_file.h"
#include "display_device/json.h"
#include "display_device/settings_manager_interface.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

  using display_device::DeviceEntryList;
  using display_device::SettingsManagerInterface;
  using display_device::SingleDisplayConfiguration;

  // Shared between the test and the manager, which the scheduler owns and
  // calls from its worker thread.
  struct manager_script {
    std::mutex mutex;
    std::condition_variable changed;

    // Answers
    int apply_result {SettingsManagerInterface::result_ok};
    std::deque<int> revert_results;  // front first; result_ok once empty
    // One active display: a revert task skips its attempt while no display is listed.
    DeviceEntryList devices {{"{dp-1}", "DP-1", "Monitor", std::nullopt, display_device::DeviceState {}}};
    bool reset_result {true};

    // Record
    std::vector<SingleDisplayConfiguration> applied;
    std::vector<std::chrono::steady_clock::time_point> reverts;
    std::vector<std::thread::id> revert_threads;
    std::optional<SingleDisplayConfiguration> restored;  // read from the file when made
    int resets {0};
    bool destroyed {false};

    std::size_t wait_for_reverts(std::size_t n) {
      std::unique_lock lock {mutex};
      changed.wait_for(lock, std::chrono::seconds(10), [&]() { return reverts.size() >= n; });
      return reverts.size();
    }
  };

  class test_settings_manager: public SettingsManagerInterface {
  public:
    test_settings_manager(std::shared_ptr<manager_script> script, const std::filesystem::path &persistence):
        script_(std::move(script)), file_(persistence) {
      if (auto text = file_.load()) {
        SingleDisplayConfiguration config;
        if (display_device::readJsonText(*text, config)) {
          std::lock_guard lock {script_->mutex};
          script_->restored = config;
        }
      }
    }

    ~test_settings_manager() override {
      std::lock_guard lock {script_->mutex};
      script_->destroyed = true;
    }

    DeviceEntryList listDevices() override {
      std::lock_guard lock {script_->mutex};
      return script_->devices;
    }

    std::string displayNameFor(const std::string &output_name) override {
      return output_name.empty() ? "" : "display of " + output_name;
    }

    int applyConfiguration(const SingleDisplayConfiguration &configuration) override {
      std::lock_guard lock {script_->mutex};
      script_->applied.push_back(configuration);
      if (script_->apply_result == result_ok) {
        file_.store(display_device::writeJsonText(configuration));
      }
      script_->changed.notify_all();
      return script_->apply_result;
    }

    int revertConfiguration() override {
      std::lock_guard lock {script_->mutex};
      script_->reverts.push_back(std::chrono::steady_clock::now());
      script_->revert_threads.push_back(std::this_thread::get_id());
      int result = result_ok;
      if (!script_->revert_results.empty()) {
        result = script_->revert_results.front();
        script_->revert_results.pop_front();
      }
      if (result == result_ok) {
        file_.clear();
      }
      script_->changed.notify_all();
      return result;
    }

    bool resetPersistedState() override {
      std::lock_guard lock {script_->mutex};
      ++script_->resets;
      file_.clear();
      return script_->reset_result;
    }

  private:
    std::shared_ptr<manager_script> script_;
    display_device::persistence_file file_;
  };

  inline display_device::settings_manager_factory test_manager_factory(std::shared_ptr<manager_script> script) {
    return [script](const std::filesystem::path &persistence, const config::video_t &) {
      return std::make_unique<test_settings_manager>(script, persistence);
    };
  }

}  // namespace test_support
