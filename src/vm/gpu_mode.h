#pragma once
// Where the host's one physical GPU is: its mode (bound to vfio-pci or not),
// read from sysfs on every question, and the names of the mode and of the
// VM manager's own GPU state.

#include "vm/vm_types.h"

#include <cstdint>

namespace vm {

  class VmManager;

  enum class GpuMode : std::int32_t {
    baremetal = 0,
    passthrough = 1,
  };

  // "baremetal", "passthrough"; "unknown" for any other value.
  const char *gpu_mode_name(GpuMode mode);
  // "bare_metal_ready" ... "error_recovery_required"; "unknown" otherwise.
  const char *gpu_state_name(GpuState state);

  // From the setting `vm_gpu_pci_id` and its driver link; nothing cached.
  GpuMode detect_gpu_mode();

  class GpuModeProbe {
  public:
    static GpuModeProbe &instance();
    GpuMode mode() const;
  };

  // Whether "/var/lib/veltrane/gpu_mode" begins with the line "passthrough".
  bool read_gpu_mode_file();

  // Caller holds the manager's mutex. In passthrough mode moves the state to
  // vm_starting; otherwise stores the reason in `last_error`.
  bool require_passthrough_mode(VmManager &manager);

}  // namespace vm
