#pragma once
// The host's GPUs that can be handed to a VM, best first, and the check of
// everything VM hosting with GPU passthrough needs on the host. Both read
// sysfs and procfs below the system root and run a few fixed shell
// commands; they keep no state and change nothing.

#include <cstdint>
#include <string>
#include <vector>

namespace vm {

  struct GpuCandidate {
    // domain:bus:slot.function as sysfs names the device.
    std::string pci_id;
    std::string audio_pci_id;
    // "[" vendor ":" device "]".
    std::string description;
    std::string iommu_group;
    // Every device of the IOMMU group sits in one PCI slot.
    bool isolated = true;
    // 1 for a VGA controller, 2 for a 3D controller, plus 2 with audio.
    std::int32_t score = 0;
  };

  struct HostReadiness {
    bool iommu_enabled = false;
    bool vfio_pci_available = false;
    bool libvirt_running = false;
    bool libvirt_permissions = false;
    bool qemu_available = false;
    std::vector<GpuCandidate> gpus;
    // "passthrough", "baremetal" or "unknown", from the first candidate.
    std::string gpu_mode;
    bool gpu_needs_cold_reboot = false;
    bool virbr0_exists = false;
    bool image_dir_exists = false;
    bool image_dir_writable = false;
    std::string image_dir_path;
    bool iptables_available = false;
    bool nftables_available = false;
    bool ovmf_available = false;
    bool swtpm_available = false;
    // The fix hints of every failed check, in check order.
    std::string error_message;
  };

  std::vector<GpuCandidate> discover_passthrough_gpus();
  HostReadiness check_host_readiness(const std::string &image_dir);

  // Runs one of this file's fixed command lines through the shell; its
  // standard output without one trailing newline, empty when the shell
  // cannot start. The exit status is not looked at; a run past the helper
  // time limit or the runner's output limit keeps what it wrote before.
  std::string run_shell_capture(const std::string &command);

}  // namespace vm
