#include "startup/host_main.h"

#include "display/display_session.h"
#include "foundation/commands.h"
#include "foundation/config.h"
#include "foundation/config_apply.h"
#include "foundation/config_load.h"
#include "foundation/config_warnings.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/pipe_signal.h"
#include "foundation/process_control.h"
#include "foundation/process_objects.h"
#include "foundation/signal_dispatch.h"
#include "foundation/startup_stage.h"
#include "foundation/version_info.h"
#include "foundation/web_credentials.h"
#include "platform/linux/config_directory.h"
#include "startup/core_listeners.h"
#include "startup/guest_maintenance.h"
#include "startup/host_signals.h"
#include "startup/main_loop.h"
#include "startup/process_locale.h"
#include "startup/stale_saves.h"
#include "startup/startup_seams.h"
#include "startup/stream_wiring.h"
#include "video/encoder_probe.h"
#include "startup/test_hooks.h"

#include <functional>
#include <future>
#include <iostream>

namespace {
  using guard_t = std::unique_ptr<platf::deinit_t>;

  void enter_stage(int stage) {
    set_startup_stage(stage, std::chrono::steady_clock::now());
  }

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

  // Standard output showed these before the log file was open.
  void log_configuration_warnings() {
    for (const auto &text : config::file_warnings) {
      logging::log_to_file_only(3, text);
    }
    for (const auto &name : config::unrecognized_settings) {
      logging::log_to_file_only(3, "Unrecognized configurable option [" + name + "]");
    }
  }

  void log_start_banner() {
    log_configuration_warnings();
    BOOST_LOG(info_log) << build_info::version_line();
    logging::log_publisher_info();
    for (auto &[name, value] : config::raw_config_map) {
      BOOST_LOG(info_log) << "config: '" << name << "' = " << value;
    }
  }

  // Runs its function when destroyed.
  struct on_release {
    std::function<void()> run;
    ~on_release() {
      if (run) run();
    }
  };

  void stop_task_pool_workers() {
    process_task_pool.stop_workers();
    process_task_pool.join_workers();
  }

  // Everything started after host supervision began. Members are released in
  // reverse order, which is the order of every way out: the start-up tasks
  // and their guards first, then the shutdown guard, the core threads, the
  // VM maintenance, the remaining guards, supervision, the event, the pool.
  struct running_host {
    explicit running_host(safe::mail_event_t<bool> event): shutdown_event(std::move(event)) {}

    on_release pool_stopper {stop_task_pool_workers};
    safe::mail_event_t<bool> shutdown_event;
    on_release supervision_ender {host_supervision::end_supervision};
    guard_t platform_guard;
    guard_t process_guard;
    guard_t input_guard;
    std::jthread guest_discovery_thread;
    on_release vm_maintenance_stopper {[this] { stop_vm_maintenance(guest_discovery_thread); }};
    core_listener_threads core_threads;
    on_release main_shutdown_guard {[this] { run_shutdown_guard(); }};
    bool shutdown_guard_armed = false;
    guard_t mdns_guard;
    std::future<void> mdns_future;
    guard_t upnp_guard;
    std::future<void> upnp_future;
    guard_t browser_guard;

    void run_shutdown_guard() {
      if (!shutdown_guard_armed) {
        return;
      }
      enter_stage(startup_stages::stopping);
      host_supervision::report_application_ready(false);
      shutdown_event->set(true);
      stop_vm_maintenance(guest_discovery_thread);
      core_threads.join_all();
    }
  };

  int early_exit_status() {
    return host_supervision::supervision_exit_code(requested_exit_code);
  }

  void start_vm_hosting(running_host &host) {
    enter_stage(startup_stages::virtual_machines);
    BOOST_LOG(info_log) << "Initializing VM subsystem";
    startup_seams::start_vm_subsystem();
    host.guest_discovery_thread = std::jthread {guest_discovery_loop};
    BOOST_LOG(info_log) << "VM subsystem initialized";
  }

  void probe_encoders() {
    enter_stage(startup_stages::encoders);
    if (startup_seams::probe_video_encoders() == 0) {
      return;
    }
    if (startup_seams::encoder_probe_status() == video::probe_state::gpu_reserved) {
      BOOST_LOG(info_log) << "Local capture is inactive while the GPU is reserved for VM use or recovery";
    }
    else {
      BOOST_LOG(error_log) << "Video failed to find working encoder";
    }
  }

  // The steps after supervision began; answers the exit status. Whatever way
  // it leaves, `host` releases the rest.
  int run_started_host(running_host &host) {
    host.shutdown_guard_armed = true;
    host_supervision::report_application_ready(false);
    if (host_supervision::shutdown_requested()) {
      return early_exit_status();
    }
    if (init_web_credentials() != 0) {
      BOOST_LOG(fatal_log) << "HTTP interface failed to initialize";
      return host_supervision::supervision_exit_code(-1);
    }
    if (host_supervision::shutdown_requested()) {
      return early_exit_status();
    }
    start_core_listeners(host.core_threads, host.shutdown_event);
    if (!host_supervision::wait_for_core_listeners()) {
      return early_exit_status();
    }

    enter_stage(startup_stages::applications);
    startup_seams::load_applications();
    host.process_guard = startup_seams::make_app_exit_guard();
    if (!host.process_guard) {
      BOOST_LOG(error_log) << "Proc failed to initialize";
    }
    if (config::vm.vm_enabled) {
      start_vm_hosting(host);
    }

    enter_stage(startup_stages::platform);
    host.platform_guard = startup_seams::start_platform_layer();
    if (!host.platform_guard) {
      BOOST_LOG(error_log) << "Platform failed to initialize";
    }
    startup_seams::select_fec_kernels();

    enter_stage(startup_stages::input);
    test_hook_virtual_input();
    host.input_guard = startup_seams::open_platform_input();
    if (startup_seams::gamepads_unavailable()) {
      BOOST_LOG(warning_log) << "No gamepad input is available";
    }

    probe_encoders();
    test_hook_hold_startup();

    enter_stage(startup_stages::services);
    host.mdns_future = std::async(std::launch::async, [&host] { host.mdns_guard = startup_seams::start_mdns_publish(); });
    host.upnp_future = std::async(std::launch::async, [&host] { host.upnp_guard = startup_seams::start_port_mapping(); });
    if (host_supervision::shutdown_requested()) {
      return early_exit_status();
    }

    host_supervision::report_application_ready(true);
    enter_stage(startup_stages::complete);
    if (host_supervision::shutdown_requested()) {
      return early_exit_status();
    }
    if (config::host.system_tray) {
      BOOST_LOG(info_log) << "Starting system tray";
      startup_seams::create_system_tray();
    }
    host.browser_guard = startup_seams::start_browser_hosting();
    test_hook_after_ready();

    main_loop(host.shutdown_event);

    test_hook_block_shutdown();
    host.shutdown_event->wait_value();
    host_supervision::report_application_ready(false);
    enter_stage(startup_stages::stopping);
    host.browser_guard.reset();
    stop_vm_maintenance(host.guest_discovery_thread);
    host.core_threads.join_all();
    host.shutdown_guard_armed = false;
    stop_task_pool_workers();
    return host_supervision::supervision_exit_code(requested_exit_code);
  }

  int run_host(int argc, char *argv[]) {
    ignore_pipe_signal();
    save_program_argv(argc, argv);
    install_utf8_locale();
    process_mail_hub = safe::make_mail_hub();

    // Until the settings are known, warnings and errors of the configuration
    // reader still reach standard output in the host's line format.
    auto logging_guard = logging::configure_logging(3, "");
    // After the usage text the host ends as asked; after a configuration
    // error it ends with a failure, so that no service manager or script
    // takes a host that could not start for one that stopped cleanly.
    if (const int loaded = config::load_configuration(argc, argv); loaded != 0) {
      return loaded > 0 ? 0 : host_supervision::supervision_exit_code(-1);
    }
    // A host that is going to be refused must not empty the running host's
    // log file: it reports the refusal on standard output only. A port it
    // could not take is refused first: the singleton it would ask about is
    // the default port's, which a host started as usual holds.
    if (config::host.command_name.empty() &&
        (!host_supervision::port_configuration_valid() || host_supervision::singleton_held_elsewhere())) {
      return host_supervision::supervision_exit_code(-1);
    }
    // The early guard's release stops whatever sink is current: release it first.
    logging_guard.reset();
    logging_guard = start_logging();
    log_start_banner();

    if (!config::host.command_name.empty()) {
      return run_named_command(argv[0], config::host.command_name, config::host.command_argc, config::host.command_argv);
    }

    const auto display_state = platf::config_directory() / "display_device.state";
    remove_stale_saves(display_state);
    wire_stream_transport();
    wire_stream_answers();
    display_guard_slot display_guard;
    display_guard.hold(display_device::init(display_state, config::video));
    if (!display_guard.holds_guard()) {
      BOOST_LOG(error_log) << "Display device session failed to initialize";
    }
    on_release signal_dispatch_stopper {stop_signal_dispatch};

    process_task_pool.start_workers(1);
    auto shutdown_event = process_mail_hub->get_or_create_event<bool>("shutdown");
    install_host_signal_handlers(shutdown_event, display_guard, config::host.log_path);

    if (!host_supervision::begin()) {
      int status = host_supervision::supervision_exit_code(-1);
      shutdown_event.reset();
      stop_task_pool_workers();
      return status;
    }
    config::raw_config_map.clear();

    running_host host {std::move(shutdown_event)};
    return run_started_host(host);
  }
}  // namespace

int host_main(int argc, char *argv[]) {
  try {
    return run_host(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "Veltrane startup or shutdown failed: " << error.what() << std::endl;
    return host_supervision::supervision_exit_code(1);
  }
}
