#include "startup/host_main.h"

#include "foundation/commands.h"
#include "foundation/config.h"
#include "foundation/config_apply.h"
#include "foundation/config_load.h"
#include "foundation/logging.h"
#include "foundation/process_control.h"
#include "foundation/process_objects.h"
#include "foundation/version_info.h"
#include "startup/process_locale.h"

namespace {
  // A command run is not the host: it leaves the log file of a host that may
  // be running untouched and logs to standard output only.
  std::unique_ptr<logging::deinit_t> start_logging() {
    bool runs_command = !config::host.command_name.empty();
    auto guard = logging::configure_logging(config::host.min_log_level, runs_command ? "" : config::host.log_path);
    if (!guard) {
      BOOST_LOG(error_log) << "Logging failed to initialize";
    }
    return guard;
  }

  void log_start_banner() {
    BOOST_LOG(info_log) << build_info::version_line();
    logging::log_publisher_info();
    for (auto &[name, value] : config::raw_config_map) {
      BOOST_LOG(info_log) << "config: '" << name << "' = " << value;
    }
  }
}  // namespace

int host_main(int argc, char *argv[]) {
  save_program_argv(argc, argv);
  install_utf8_locale();
  process_mail_hub = safe::make_mail_hub();

  // Until the settings are known, warnings and errors of the configuration
  // reader still reach standard output in the host's line format.
  auto logging_guard = logging::configure_logging(3, "");
  if (config::load_configuration(argc, argv) != 0) {
    return 0;
  }

  // The early guard's release stops whatever sink is current: release it first.
  logging_guard.reset();
  logging_guard = start_logging();
  log_start_banner();

  if (!config::host.command_name.empty()) {
    return run_named_command(argv[0], config::host.command_name, config::host.command_argc, config::host.command_argv);
  }

  return 0;
}
