// Stand-ins for the GPU and guest side of the VM manager: no passthrough
// GPU, no bound driver, no preflight helper and no guest registrations.

#include "vm/gpu_discovery.h"
#include "vm/gpu_guest_stand_ins.h"
#include "vm/vm_manager.h"

namespace vm {

  std::vector<GpuCandidate> discover_passthrough_gpus() {
    return {};
  }

  std::string VmManager::pci_driver_name(const std::string &) const {
    return {};
  }

  // The default result is the "preflight_unavailable" refusal.
  GpuPreflightResult VmManager::preflight_gpu_start(std::int32_t, const std::string &) {
    return {};
  }

  void VmManager::forget_guest(std::int32_t, bool, const std::string &) {}

  bool guest_registration_known(std::int32_t, std::chrono::steady_clock::time_point) {
    return false;
  }

}  // namespace vm
