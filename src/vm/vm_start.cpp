// Starting a VM: in console mode by libvirt directly, or with the host's GPU
// through the outside VM start service, which sudo and systemctl schedule.

#include "foundation/config.h"
#include "foundation/logging.h"
#include "stream/rtsp_stream.h"
#include "video/encoder_probe.h"
#include "vm/helper_commands.h"
#include "vm/libvirt_handles.h"
#include "vm/vm_manager.h"

#include <cstdio>

namespace vm {

  namespace {

    // Restarts "default" when libvirt calls it active while its bridge is
    // gone, then starts it if needed and marks it to start with the host.
    // Every error is ignored.
    constexpr const char *network_fixup_command =
      "virsh net-info default 2>/dev/null | grep -q 'Active:.*yes' && [ ! -e /sys/devices/virtual/net/virbr0 ] && "
      "{ virsh net-destroy default 2>/dev/null; sleep 1; virsh net-start default 2>/dev/null; } ; "
      "virsh net-start default 2>/dev/null; virsh net-autostart default 2>/dev/null; true";

    bool domain_running(virDomainPtr domain) {
      virDomainInfo facts {};
      return virDomainGetInfo(domain, &facts) == 0 && (facts.state == VIR_DOMAIN_RUNNING || facts.state == VIR_DOMAIN_BLOCKED);
    }

    // The persistent domain of that name among all that libvirt lists.
    libvirt::domain_t persistent_domain_named(virConnectPtr connection, const std::string &name) {
      virDomainPtr *listed = nullptr;
      int count = virConnectListAllDomains(connection, &listed, VIR_CONNECT_LIST_DOMAINS_PERSISTENT);
      libvirt::domain_t found;
      for (int i = 0; i < count; ++i) {
        libvirt::domain_t domain {listed[i]};
        const char *domain_name = virDomainGetName(domain.get());
        if (!found && domain_name && name == domain_name) {
          found = std::move(domain);
        }
      }
      std::free(listed);
      return found;
    }

  }  // namespace

  bool VmManager::start_vm(std::int32_t id, bool gpu_passthrough, const std::string &expected_uuid) {
    {
      StateLock lock {*this};
      if (!registry_readable()) {
        return false;
      }
    }
    std::unique_lock<std::recursive_mutex> capture_lock;
    GpuPreflightResult preflight;
    if (gpu_passthrough) {
      preflight = preflight_gpu_start(id, expected_uuid);
      if (!preflight.ok) {
        StateLock lock {*this};
        last_error = preflight.message + " " + preflight.next_action;
        return false;
      }
      if (preflight.already_assigned) {
        return true;
      }
      if (preflight.requires_vm_restart) {
        StateLock lock {*this};
        last_error = "The VM must finish its confirmed shutdown before GPU preparation.";
        return false;
      }
      capture_lock = video::try_lock_encoder_probe();
      if (!capture_lock.owns_lock()) {
        StateLock lock {*this};
        last_error = "Host capture initialization or launch is in progress. Retry VM preparation when it finishes.";
        return false;
      }
    }

    StateLock lock {*this};
    auto entry = domains.find(id);
    if (entry == domains.end()) {
      fail("VM not found: id " + std::to_string(id));
      return false;
    }
    if (!gpu_passthrough) {
      detach_gpu_hostdev(id);
      BOOST_LOG(info_log) << "Starting VM " << entry->second << " in console mode (no GPU passthrough)";
      return start_console_mode(id);
    }

    if (gpu_pci_id.empty()) {
      fail("No GPU detected on this host - cannot start a VM with GPU passthrough");
      return false;
    }
    if (current_gpu_state == GpuState::bare_metal_streaming || rtsp_stream::launch_session_pending() ||
        rtsp_stream::session_count() > 0) {
      last_error = "Cannot pass the GPU to a VM while a bare-metal stream is active. Stop the host stream first.";
      BOOST_LOG(warning_log) << last_error;
      return false;
    }
    auto previous = current_gpu_state;
    current_gpu_state = GpuState::vm_starting;
    // The instance passed the preflight's pattern: hexadecimal digits, "-",
    // "_", ":" and ".", nothing a unit name or a command could misread.
    auto unit = "veltrane-vm-start@" + preflight.unit_instance + ".service";
    auto scheduled = run_helper_command(
      {config::vm.vm_sudo_path, {"-n", "/usr/bin/systemctl", "start", "--no-block", unit}, false, true, {}});
    std::fwrite(scheduled.output.data(), 1, scheduled.output.size(), stdout);
    std::fflush(stdout);
    if (scheduled.succeeded) {
      current_gpu_state = GpuState::vm_running;
      return true;
    }
    last_error = "Unable to schedule the validated GPU helper. Check the VM-start service and sudoers permissions.";
    current_gpu_state = previous;
    return false;
  }

  bool VmManager::start_console_mode(std::int32_t id) {
    if (!ensure_connected()) {
      return false;
    }
    sync_nic_model(id);
    if (!ensure_domain_network(id)) {
      return false;
    }
    // The fixed command names no connection; it reaches the configured one
    // through libvirt's default URI.
    run_helper_command({"/bin/sh", {"-c", network_fixup_command}, false, false,
                        {"LIBVIRT_DEFAULT_URI=" + config::vm.vm_libvirt_uri}});
    if (auto domain = libvirt::registered_domain(*this, id); domain && domain_running(domain.get())) {
      BOOST_LOG(info_log) << "VM already running, skipping domain start";
      return true;
    }
    virResetLastError();
    return start_domain(id);
  }

  bool VmManager::start_domain(std::int32_t id) {
    if (!connection) {
      return false;
    }
    if (domains.empty()) {
      enumerate_domains();
    }
    auto domain = libvirt::registered_domain(*this, id);
    if (!domain) {
      if (auto entry = domains.find(id); entry != domains.end()) {
        domain = persistent_domain_named(connection, entry->second);
      }
    }
    if (!domain) {
      domain.reset(virDomainLookupByID(connection, id));
    }
    virResetLastError();
    if (!domain) {
      last_error = "Could not find domain for VM ID " + std::to_string(id);
      return false;
    }
    if (virDomainIsActive(domain.get()) == 1) {
      return true;
    }
    if (virDomainCreate(domain.get()) == 0) {
      return true;
    }
    last_error = libvirt::last_error_or("Failed to start domain");
    BOOST_LOG(error_log) << "libvirt start error: " << last_error;
    return false;
  }

}  // namespace vm
