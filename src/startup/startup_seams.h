#pragma once
// The start-up and shutdown steps of the subsystems, each behind one named
// call. Where a subsystem is not part of the build yet its call stands in
// for it; the subsystem that arrives replaces the body of its call with its
// own function and the sequence around the calls stays as it is.

#include "foundation/deinit.h"

#include <memory>
#include <stop_token>

namespace startup_seams {

  // The applications file (setting "file_apps").
  void load_applications();
  // Stops a running application when released.
  std::unique_ptr<platf::deinit_t> make_app_exit_guard();

  // VM hosting: the manager with its state file, stale guest registrations,
  // the guest stream proxy's port range.
  void start_vm_subsystem();
  // The guest discovery thread's two calls of each round.
  void expire_guest_leases();
  void probe_and_register_running_vms(std::stop_token stop);
  void shut_down_guest_proxy();

  // Platform layer and capture probe; null when no capture method works.
  std::unique_ptr<platf::deinit_t> start_platform_layer();
  // Reed-Solomon kernels for this processor.
  void select_fec_kernels();

  // The platform input context, and whether any gamepad type can be emulated.
  std::unique_ptr<platf::deinit_t> open_platform_input();
  bool gamepads_unavailable();

  // 0 when a working encoder was found; else the probe status (4: capture
  // inactive while the GPU is reserved) decides the message.
  int probe_video_encoders();
  int encoder_probe_status();

  // mDNS publication and UPnP port mapping; null when not started.
  std::unique_ptr<platf::deinit_t> start_mdns_publish();
  std::unique_ptr<platf::deinit_t> start_port_mapping();

  // The system tray, on the main thread.
  int create_system_tray();
  void pump_system_tray();
  void shutdown_system_tray();

  // Browser hosting through the gateway program; null when off.
  std::unique_ptr<platf::deinit_t> start_browser_hosting();

}  // namespace startup_seams
