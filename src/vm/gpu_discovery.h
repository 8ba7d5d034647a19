#pragma once
// The host's GPUs that can be handed to a VM, best first.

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
    bool isolated = true;
    std::int32_t score = 0;
  };

  std::vector<GpuCandidate> discover_passthrough_gpus();

}  // namespace vm
