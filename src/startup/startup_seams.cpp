#include "startup/startup_seams.h"
#include "startup/vm_launch_wiring.h"

#include "browser/hosting_service.h"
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
#include "pairing/host_services.h"
#include "pairing/launch/launch_services.h"
#include "platform/linux/neighbours.h"
#include "video/encoder_probe.h"
#include "vm/gpu_mode.h"
#include "vm/guest_proxy.h"
#include "vm/guest_registry.h"
#include "vm/vm_manager.h"

#include <chrono>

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
    // Whatever a guest said before now must be confirmed again.
    vm::GuestRegistry::instance().mark_all_stale();
    vm::GuestProxyRegistry::instance().start(config::vm.vm_proxy_port_start, config::vm.vm_proxy_port_end);
    platf::set_capture_gpu_check([] { return vm::VmManager::instance().bare_metal_available(); });
    // Any registered guest, reachable or not, makes the host advertise what
    // its guests can stream.
    pairhttp::host_services::registered_guest_count = [] {
      return vm::GuestRegistry::instance().snapshot(std::chrono::steady_clock::now()).size();
    };
    pairhttp::launch_services::forward_cancel_to_guests = [] { vm::GuestProxyRegistry::instance().cancel_all_sessions(); };
    wire_vm_applications();
    pairhttp::host_services::gpu_mode_name = [] {
      return std::optional<std::string> {vm::gpu_mode_name(vm::GpuModeProbe::instance().mode())};
    };
  }

  void expire_guest_leases() {
    vm::VmManager::instance().expire_guest_leases();
  }

  void probe_and_register_running_vms(std::stop_token stop) {
    vm::VmManager::instance().probe_and_register_running_vms(std::move(stop));
  }

  void shut_down_guest_proxy() {
    vm::GuestProxyRegistry::instance().shutdown();
  }

  std::unique_ptr<platf::deinit_t> start_platform_layer() {
    // Which profiles a VA render node must encode follows the mode the
    // encoder probe resolved.
    platf::set_active_hevc_mode_source(video::active_hevc_mode);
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
    return browser::start_hosting();
  }

}  // namespace startup_seams
