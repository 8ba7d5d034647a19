#pragma once
// The records the VM manager hands out: a VM to create, one element of the
// VM list, one snapshot, and the power and GPU states.

#include <cstdint>
#include <string>

namespace vm {

  enum class VmState : std::int32_t {
    stopped = 0,
    starting = 1,
    running = 2,
    stopping = 3,
    error = 4,
  };

  // "stopped" ... "error"; "unknown" for any other value.
  const char *vm_state_name(VmState state);

  // Where the physical GPU is, as far as the manager's own actions tell.
  enum class GpuState : std::int32_t {
    bare_metal_ready = 0,
    bare_metal_streaming = 1,
    vm_starting = 2,
    vm_running = 3,
    vm_stopping = 4,
    error_recovery_required = 5,
  };

  // The guest agent's state per VM as the manager last saw it.
  enum class GuestStatus : std::int32_t {
    not_running = 0,
    no_guest_address = 1,
    not_responding = 2,
    responding = 3,
  };

  struct VmSpec {
    std::int32_t id = 0;
    std::string name;
    // Canonical text; empty lets the daemon choose.
    std::string uuid;
    std::int32_t cpu_cores = 0;
    std::int32_t ram_mb = 0;
    std::int32_t disk_size_gb = 0;
    // GiB the disk takes on the host; only the VM list fills it.
    std::int32_t disk_used_gb = 0;
    std::string disk_path;
    // Attached as CD-ROM, booted first; empty for none.
    std::string iso_path;
    std::string network;
    // Requested by the creator; the domain definition does not use them.
    std::string gpu_pci_id;
    std::string gpu_audio_pci_id;
    bool restore_snapshot_before_start = false;
    bool secure_boot = true;
  };

  struct VmInfo {
    VmSpec spec;
    std::int32_t vm_id = 0;
    VmState state = VmState::error;
    std::string internal_ip;
    std::int32_t vnc_port = -1;
    std::string vnc_address = "127.0.0.1";
    bool has_baseline = false;
  };

  struct SnapshotInfo {
    std::string name;
    std::string description;
    std::string creation_time;
    bool is_baseline = false;
  };

}  // namespace vm
