#pragma once
// The host's one object for virtual machines: the libvirt connection, the
// registry of stable VM ids ("vm_ids.json" in the VM state directory), the
// managed GPU and its state, and the text of the last failure.
//
// Failures answer false, -1 or an empty list and, where the operation says
// so, store a one-line text in `last_error` first; success never clears it.
//
// Locks, always in this order: the capture start-up lock (only tried), then
// `mutex`, then `guest_mutex`, then the guest registry's and the guest
// proxy's own. Every public operation takes `mutex` for its whole run
// through a StateLock; the operations marked "caller holds mutex" take
// nothing themselves.

#include "vm/gpu_preflight.h"
#include "vm/sigpipe_shield.h"
#include "vm/vm_types.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

struct _virConnect;

namespace vm {

  struct GuestRegistration;

  class VmManager {
  public:
    // Created on first use, destroyed at process exit.
    static VmManager &instance();

    VmManager();
    ~VmManager();
    VmManager(const VmManager &) = delete;
    VmManager &operator=(const VmManager &) = delete;

    // Start-up: the state database's directory, the managed GPU (configured
    // or discovered); then the report of the GPU's driver and the VMs.
    bool init(const std::string &state_db_path);
    bool report_startup_state();

    std::vector<VmInfo> list_vms();
    VmState vm_state(std::int32_t id);
    GpuState gpu_state();
    std::string last_error_text();
    // Why the registry file cannot be read, naming it; empty when it reads or is missing.
    std::string registry_problem();

    // Creation. Either validation form checks in memory only; the VmSpec form
    // also refuses sizes below one core, one MiB and zero GB.
    std::string validate_new_vm(const std::string &name, std::int32_t disk_size_gb);
    std::string validate_new_vm(const VmSpec &spec);
    std::int32_t create_vm(const VmSpec &spec);

    // Start in console mode, or hand the GPU over through the VM start
    // service; stop gracefully or by force after an identity check; delete a
    // VM that is not running, with or without its disk.
    bool start_vm(std::int32_t id, bool gpu_passthrough, const std::string &expected_uuid);
    bool stop_vm(std::int32_t id, bool force, const std::string &expected_uuid);
    bool delete_vm(std::int32_t id, bool delete_disk);

    std::vector<SnapshotInfo> list_snapshots(std::int32_t id);
    bool create_snapshot(std::int32_t id, const std::string &name, const std::string &description);
    bool revert_snapshot(std::int32_t id, const std::string &name);
    bool delete_snapshot(std::int32_t id, const std::string &name);
    bool set_baseline_snapshot(std::int32_t id, const std::string &name);

    // Setters of `current_gpu_state`, each taking the mutex; nothing in the
    // host calls them.
    bool set_vm_running();
    bool set_vm_stopping();
    bool set_bare_metal_ready();
    bool set_error_recovery_required();

    // The GPU's readers. The driver bound to a PCI device, empty for none;
    // takes no lock.
    std::string pci_driver_name(const std::string &address) const;
    // Host capture may use the GPU: baremetal mode and no VM holds it.
    bool bare_metal_available();
    // A VM's stream may be launched: passthrough mode and a VM holds the GPU
    // or it sits on vfio-pci.
    bool vm_gpu_available();
    bool gpu_visible();
    // On false `message` holds the reason; on true it is left alone.
    bool gpu_health_check(std::string &message);
    bool needs_reboot();
    // "nvidia", "amd", "intel" or "unknown".
    std::string gpu_vendor();
    // The running VM's domain holds the managed GPU, which sits on vfio-pci.
    bool vm_has_gpu_on_vfio(std::int32_t id);

    GpuPreflightResult preflight_gpu_start(std::int32_t id, const std::string &expected_uuid);
    // Caller holds mutex; takes guest_mutex.
    void forget_guest(std::int32_t id, bool remove, const std::string &expected_uuid);

    // The guest agents. Register, heartbeat and launch preparation probe the
    // VM with virsh (up to 2 s, no lock held). `peer_address` is the sender as
    // the web server saw it: a registration must come from the address it
    // names, which must be one of the VM's DHCP leases or the address its
    // registration holds; a heartbeat or deregistration from the registered address.
    void set_pending_guest_token(std::int32_t id, const std::string &token);
    bool register_guest(const GuestRegistration &registration, const std::string &peer_address, std::int32_t &session);
    bool guest_heartbeat(std::int32_t id, const std::string &token, const std::string &peer_address);
    bool deregister_guest(std::int32_t id, const std::string &token, const std::string &peer_address);
    GuestStatus guest_status(std::int32_t id);
    void expire_guest_leases();
    std::int32_t ensure_guest_proxy_for_launch(std::int32_t id);
    // One discovery cycle: up to four due VMs probed in parallel.
    void probe_and_register_running_vms(std::stop_token stop);

    // Caller holds mutex.
    bool ensure_connected();
    std::vector<VmInfo> enumerate_domains();
    std::int32_t id_for_domain(const std::string &name);
    void load_registry();
    // Loads the registry; false, with the reason in `last_error`, while its
    // file is there but cannot be read. VM hosting then stays off: every id
    // would be a new one, and the owner's mapping would be written over.
    bool registry_readable();
    bool save_registry();
    // Writes these entries in place of the registry's own: a change not yet made.
    bool save_registry(const std::unordered_map<std::int32_t, std::string> &entries);
    bool vm_is_running(std::int32_t id);
    std::optional<VmState> vm_state_unlocked(std::int32_t id);
    std::string validate_new_vm_unlocked(const VmSpec &spec, bool check_sizes);
    bool define_domain(const VmSpec &spec);
    bool undefine_domain(std::int32_t id);
    bool ensure_vm_network(VmSpec &spec);
    bool ensure_network_named(const std::string &name);
    std::string domain_network_name(std::int32_t id);
    bool ensure_domain_network(std::int32_t id);
    void sync_nic_model(std::int32_t id);
    void detach_gpu_hostdev(std::int32_t id);
    bool start_console_mode(std::int32_t id);
    bool start_domain(std::int32_t id);
    // `gpu_attached` tells whether the stopped domain held the managed GPU.
    bool stop_domain(std::int32_t id, bool force, const std::string &expected_uuid, bool &gpu_attached);

    // The registry file and its directory, from the configured state directory.
    static std::string registry_directory();
    static std::string registry_path();
    static std::string registry_save_error();  // last_error after a failed save

    // Fields, each guarded as noted.
    _virConnect *connection = nullptr;                       // mutex
    std::mutex mutex;
    std::mutex guest_mutex;
    GpuState current_gpu_state = GpuState::bare_metal_ready;  // mutex
    std::string gpu_pci_id;                                   // mutex
    std::string gpu_audio_pci_id;                             // mutex
    std::string state_db_path;                                // mutex
    std::string last_error;                                   // mutex
    bool initialized = false;                                 // mutex
    std::unordered_map<std::int32_t, std::string> domains;    // mutex
    std::unordered_map<std::int32_t, GuestStatus> guest_statuses;                        // mutex
    std::unordered_map<std::int32_t, unsigned> address_rotation;                         // guest_mutex
    std::unordered_map<std::int32_t, std::chrono::steady_clock::time_point> next_probe;  // guest_mutex
    std::int32_t next_id = 0;                                 // mutex
    bool registry_loaded = false;                             // mutex
    // "Couldn't read <file>: <reason>; ..." while the registry file cannot
    // be read; it is then never written.
    std::string registry_failure;                             // mutex

  private:
    struct GuestCheck;
    // The VM known, virsh showing it running (with its lease addresses when
    // asked) and, before the probe, the token valid when given and the
    // registration's address the sender's when given; on success both
    // mutexes stay held.
    GuestCheck check_guest_vm(std::int32_t id, const std::string *token, const std::string *sender, bool with_addresses);

    // Sets `last_error` and logs it as an error.
    void fail(const std::string &text);
  };

  // `mutex` for a public operation's whole run, with SIGPIPE kept from the
  // thread meanwhile: the operation's libvirt calls may write to a daemon
  // that went away.
  class StateLock {
  public:
    explicit StateLock(VmManager &manager): lock_ {manager.mutex} {}

  private:
    SigpipeShield shield_;
    std::lock_guard<std::mutex> lock_;
  };

}  // namespace vm
