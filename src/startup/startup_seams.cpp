#include "startup/startup_seams.h"

#include "fec/fec.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "input/input.h"
#include "platform/common.h"
#include "platform/linux/config_directory.h"
#include "services/app_runner.h"
#include "services/mdns_publish.h"
#include "services/system_tray.h"
#include "services/upnp.h"
#include "video/encoder_probe.h"
#include "vm/vm_manager.h"

namespace startup_seams {

  void load_applications() {
    reload_apps(config::stream.file_apps);
  }

  std::unique_ptr<platf::deinit_t> make_app_exit_guard() {
    return proc::make_app_exit_guard();
  }

  void start_vm_subsystem() {
    // Neither result is used: a manager that could not start refuses the
    // guest side on its own.
    auto &manager = vm::VmManager::instance();
    manager.init((platf::config_directory() / "vm_state.json").string());
    manager.report_startup_state();
  }

  void expire_guest_leases() {}

  void probe_and_register_running_vms(std::stop_token stop) {
    (void) stop;
  }

  void shut_down_guest_proxy() {}

  std::unique_ptr<platf::deinit_t> start_platform_layer() {
    return platf::platform_startup();
  }

  void select_fec_kernels() {
    fec_select_kernels();
  }

  std::unique_ptr<platf::deinit_t> open_platform_input() {
    return input::open_platform_input();
  }

  bool gamepads_unavailable() {
    return input::gamepads_unavailable();
  }

  int probe_video_encoders() {
    // The probe takes its own lock.
    return video::probe_encoder_support(0);
  }

  int encoder_probe_status() {
    return video::encoder_probe_status().state;
  }

  std::unique_ptr<platf::deinit_t> start_mdns_publish() {
    return ::start_mdns_publish();
  }

  std::unique_ptr<platf::deinit_t> start_port_mapping() {
    return upnp::start_port_mapping();
  }

  int create_system_tray() {
    return ::create_system_tray();
  }

  void pump_system_tray() {
    ::pump_system_tray();
  }

  void shutdown_system_tray() {
    ::shutdown_system_tray();
  }

  std::unique_ptr<platf::deinit_t> start_browser_hosting() {
    return nullptr;
  }

}  // namespace startup_seams
