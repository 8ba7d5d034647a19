// The process-wide runner and the lock that serialises every use of it.

#include "services/app_ids.h"
#include "services/app_runner.h"

#include "foundation/logging.h"

#include <mutex>

namespace {

  std::mutex runner_mutex;
  proc::app_runner process_runner;

  // The runner's process errors are reported here rather than left to end
  // the pairing, stream or shutdown thread that happened to ask.
  void log_failure(const char *operation, const std::exception &e) {
    BOOST_LOG(error_log) << "Application " << operation << " failed: " << e.what();
  }

  void stop_logging_failures() {
    try {
      process_runner.stop();
    }
    catch (const std::exception &e) {
      log_failure("stop", e);
    }
  }

}  // namespace

bool reload_apps(const std::string &path, std::string *problem) {
  std::lock_guard lock {runner_mutex};
  auto loaded = load_apps_file(path, problem);
  if (!loaded) {
    return false;
  }
  if (process_runner.holds_application()) {
    loaded->adopt_application(std::move(process_runner));
  }
  process_runner = std::move(*loaded);
  return true;
}

int launch_app(int app_id, const proc::launch_parameters &launch, std::string *failure) {
  std::lock_guard lock {runner_mutex};
  std::string reason;
  int result = -1;
  try {
    result = process_runner.launch(app_id, launch, reason);
  }
  catch (const std::exception &e) {
    log_failure("launch", e);
    stop_logging_failures();
    reason = e.what();
  }
  if (failure) {
    *failure = std::move(reason);
  }
  return result;
}

int app_is_running() {
  std::lock_guard lock {runner_mutex};
  try {
    return process_runner.running();
  }
  catch (const std::exception &e) {
    log_failure("running check", e);
    return 0;
  }
}

void stop_app() {
  std::lock_guard lock {runner_mutex};
  stop_logging_failures();
}

namespace proc {

  std::string app_runner::launched_app_name() {
    std::lock_guard lock {runner_mutex};
    return process_runner.app.name;
  }

  std::vector<app_entry> app_entries() {
    std::lock_guard lock {runner_mutex};
    return process_runner.apps;
  }

  std::string app_image_path(int app_id) {
    std::string image_path;
    {
      std::lock_guard lock {runner_mutex};
      auto id_text = std::to_string(app_id);
      for (const auto &entry : process_runner.apps) {
        if (entry.id == id_text) {
          image_path = entry.image_path;
          break;
        }
      }
    }
    return resolve_app_image(image_path);
  }

  deinit_t::~deinit_t() {
    stop_app();
  }

  std::unique_ptr<platf::deinit_t> make_app_exit_guard() {
    return std::make_unique<deinit_t>();
  }

}  // namespace proc
