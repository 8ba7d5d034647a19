// The GPU's mode and the VM manager's answers about the GPU: whether host
// capture or a VM may have it, whether it is visible, healthy, whose it is.

#include "vm/gpu_mode.h"

#include "foundation/config.h"
#include "vm/domain_xml.h"
#include "vm/libvirt_handles.h"
#include "vm/system_root.h"
#include "vm/vm_images.h"
#include "vm/vm_manager.h"

#include <fstream>

namespace vm {

  namespace fs = std::filesystem;

  namespace {

    // An empty address would name the devices directory itself, which exists, so the existence
    // checks below test for an empty address first.
    fs::path pci_device(const std::string &address) {
      return system_path("/sys/bus/pci/devices") / address;
    }

    bool vm_holds_gpu(GpuState state) {
      return state == GpuState::vm_starting || state == GpuState::vm_running || state == GpuState::vm_stopping;
    }

  }  // namespace

  // The switch has no default, which lets a compiler warn about an enumerator without a name; the
  // return after it serves values cast from outside the enumeration.
  const char *gpu_mode_name(GpuMode mode) {
    switch (mode) {
      case GpuMode::baremetal:
        return "baremetal";
      case GpuMode::passthrough:
        return "passthrough";
    }
    return "unknown";
  }

  const char *gpu_state_name(GpuState state) {
    switch (state) {
      case GpuState::bare_metal_ready:
        return "bare_metal_ready";
      case GpuState::bare_metal_streaming:
        return "bare_metal_streaming";
      case GpuState::vm_starting:
        return "vm_starting";
      case GpuState::vm_running:
        return "vm_running";
      case GpuState::vm_stopping:
        return "vm_stopping";
      case GpuState::error_recovery_required:
        return "error_recovery_required";
    }
    return "unknown";
  }

  // No configured GPU counts as bare metal, and so does a GPU with another driver or with none:
  // passthrough needs a driver link ending in exactly "vfio-pci".
  GpuMode detect_gpu_mode() {
    const auto &address = config::vm.vm_gpu_pci_id;
    if (address.empty()) {
      return GpuMode::baremetal;
    }
    return link_target_name(pci_device(address) / "driver") == "vfio-pci" ? GpuMode::passthrough : GpuMode::baremetal;
  }

  GpuModeProbe &GpuModeProbe::instance() {
    static GpuModeProbe probe;
    return probe;
  }

  GpuMode GpuModeProbe::mode() const {
    return detect_gpu_mode();
  }

  // The whole first line has to match, so a trailing space or carriage return gives false, as does
  // a missing file.
  bool read_gpu_mode_file() {
    std::ifstream in {"/var/lib/veltrane/gpu_mode"};
    std::string line;
    return in && std::getline(in, line) && line == "passthrough";
  }

  bool require_passthrough_mode(VmManager &manager) {
    if (GpuModeProbe::instance().mode() == GpuMode::passthrough) {
      // From here on bare_metal_available and vm_gpu_available see a VM holding the GPU. A refusal
      // leaves the state as it was.
      manager.current_gpu_state = GpuState::vm_starting;
      return true;
    }
    manager.last_error = "System is in bare metal mode — reboot into passthrough mode to start a VM";
    return false;
  }

  // Takes no lock itself, since methods that already hold the manager's mutex call it. Empty means
  // no driver is bound or the device is gone.
  std::string VmManager::pci_driver_name(const std::string &address) const {
    return link_target_name(pci_device(address) / "driver");
  }

  bool VmManager::bare_metal_available() {
    std::lock_guard lock {mutex};
    // The state is compared as a number, so the answer depends on the order of the GpuState
    // values; reordering or inserting one changes it.
    return GpuModeProbe::instance().mode() == GpuMode::baremetal && static_cast<std::int32_t>(current_gpu_state) < 2;
  }

  bool VmManager::vm_gpu_available() {
    std::lock_guard lock {mutex};
    if (GpuModeProbe::instance().mode() != GpuMode::passthrough) {
      return false;
    }
    // While a VM starts, runs or stops, the answer is yes without a look at the driver link.
    if (vm_holds_gpu(current_gpu_state)) {
      return true;
    }
    if (gpu_pci_id.empty()) {
      return false;
    }
    std::error_code ec;
    auto target = fs::read_symlink(pci_device(gpu_pci_id) / "driver", ec);
    return !ec && target.string().find("vfio-pci") != std::string::npos;
  }

  bool VmManager::gpu_visible() {
    std::lock_guard lock {mutex};
    return !gpu_pci_id.empty() && path_exists(pci_device(gpu_pci_id));
  }

  // The first failed check decides the message. Presence is tested before the driver, because a
  // missing device has no driver link either and would get the wrong text. On success `message` is
  // left untouched.
  bool VmManager::gpu_health_check(std::string &message) {
    std::lock_guard lock {mutex};
    if (gpu_pci_id.empty()) {
      message = "No GPU PCI ID configured";
      return false;
    }
    if (!path_exists(pci_device(gpu_pci_id))) {
      message = "GPU " + gpu_pci_id + " not visible on PCI bus - reboot required";
      return false;
    }
    if (pci_driver_name(gpu_pci_id).empty()) {
      message = "GPU " + gpu_pci_id + " has no driver bound - cold reboot required";
      return false;
    }
    if (current_gpu_state == GpuState::error_recovery_required) {
      message = "GPU is in error state - cold reboot required for recovery";
      return false;
    }
    return true;
  }

  bool VmManager::needs_reboot() {
    std::lock_guard lock {mutex};
    // The error state alone is not enough: a GPU that is still visible with a driver bound gives
    // false.
    return current_gpu_state == GpuState::error_recovery_required && !gpu_pci_id.empty() &&
           (!path_exists(pci_device(gpu_pci_id)) || pci_driver_name(gpu_pci_id).empty());
  }

  std::string VmManager::gpu_vendor() {
    std::lock_guard lock {mutex};
    if (gpu_pci_id.empty()) {
      return "unknown";
    }
    std::ifstream in {pci_device(gpu_pci_id) / "vendor"};
    if (!in) {
      return "unknown";
    }
    std::string line;
    std::getline(in, line);
    // Matches the start of the line, so "0x10de" followed by anything gives "nvidia"; a vendor
    // outside the three is "unknown".
    for (auto [prefix, vendor] : {std::pair {"0x10de", "nvidia"}, std::pair {"0x1002", "amd"}, std::pair {"0x8086", "intel"}}) {
      if (line.starts_with(prefix)) {
        return vendor;
      }
    }
    return "unknown";
  }

  // True only when the domain is active, its XML names the GPU and sysfs shows vfio-pci. The
  // driver is checked as well because the XML tells what was assigned, not what is bound now.
  bool VmManager::vm_has_gpu_on_vfio(std::int32_t id) {
    StateLock lock {*this};
    if (!connection || !domains.contains(id)) {
      return false;
    }
    auto domain = libvirt::registered_domain(*this, id);
    virDomainInfo facts {};
    // A blocked domain is running but waiting on a resource, so it counts; a paused one does not.
    // The null test comes first so that virDomainGetInfo is not reached without a domain.
    if (!domain || virDomainGetInfo(domain.get(), &facts) != 0 ||
        (facts.state != VIR_DOMAIN_RUNNING && facts.state != VIR_DOMAIN_BLOCKED)) {
      // Clears libvirt's error for this thread, so a later reader does not take it for its own.
      virResetLastError();
      return false;
    }
    auto xml = libvirt::domain_xml(domain.get(), 0);
    if (!xml) {
      virResetLastError();
      return false;
    }
    auto flags = parse_domain_xml(*xml, gpu_pci_id);
    return flags.parsed && flags.gpu_attached && pci_driver_name(gpu_pci_id) == "vfio-pci";
  }

}  // namespace vm
