/*
 * Keeps the host's libvirt connection, turns libvirt domains into VmInfo entries under registry
 * ids, and tracks who holds the managed GPU. init has to succeed before report_startup_state,
 * which derives the GPU state from the bound driver and lists the domains. A listing goes through
 * ensure_connected, which opens or replaces the connection, and enumerate_domains, which gives new
 * names an id and then asks libvirt about each registered name. The state queries use the
 * connection as it stands and open none. The mutex is not recursive, so code that already holds a
 * StateLock must call the unlocked helpers, not the operations that lock.
 */
#include "vm/vm_manager.h"

#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "foundation/logging.h"
#include "vm/domain_xml.h"
#include "vm/gpu_discovery.h"
#include "vm/libvirt_event_loop.h"
#include "vm/libvirt_handles.h"

#include <filesystem>
#include <unordered_set>

namespace vm {

  namespace fs = std::filesystem;

  namespace {

    // libvirt writes every error to standard error unless told otherwise;
    // the manager reports them itself.
    void quiet_libvirt_errors(void *, virErrorPtr) {}

    // Paused, crashed, suspended and stateless domains all fall to the default and are listed as
    // error.
    VmState listed_state(int libvirt_state) {
      switch (libvirt_state) {
        case VIR_DOMAIN_RUNNING:
        case VIR_DOMAIN_BLOCKED:
          return VmState::running;
        case VIR_DOMAIN_SHUTDOWN:
          return VmState::stopping;
        case VIR_DOMAIN_SHUTOFF:
          return VmState::stopped;
        default:
          return VmState::error;
      }
    }

    // Unlike the list, a paused domain counts as running here and one with
    // no state as stopped.
    VmState queried_state(int libvirt_state) {
      switch (libvirt_state) {
        case VIR_DOMAIN_NOSTATE:
        case VIR_DOMAIN_SHUTOFF:
          return VmState::stopped;
        case VIR_DOMAIN_RUNNING:
        case VIR_DOMAIN_BLOCKED:
        case VIR_DOMAIN_PAUSED:
          return VmState::running;
        case VIR_DOMAIN_SHUTDOWN:
          return VmState::stopping;
        default:
          return VmState::error;
      }
    }

    constexpr unsigned long long gibibyte = 1ull << 30;

    // The queries are independent: one that fails leaves its fields as the caller set them, and
    // the later ones still run. Only missing XML ends the work early, since the disk target and
    // the console come from it.
    void fill_from_libvirt(virDomainPtr domain, VmInfo &info) {
      if (auto uuid = libvirt::domain_uuid(domain)) {
        info.spec.uuid = *uuid;
      }
      virDomainInfo facts {};
      if (virDomainGetInfo(domain, &facts) == 0) {
        // libvirt gives memory in KiB: 4194304 / 1024 is 4096 MiB. maxMem is the domain's ceiling,
        // not what it uses at the moment.
        info.spec.ram_mb = static_cast<std::int32_t>(facts.maxMem / 1024);
        info.spec.cpu_cores = facts.nrVirtCpu;
        info.state = listed_state(facts.state);
      }
      auto xml = libvirt::domain_xml(domain, 0);
      if (!xml) {
        return;
      }
      virDomainBlockInfo block {};
      if (virDomainGetBlockInfo(domain, system_disk_target(*xml).c_str(), &block, 0) == 0) {
        // Both divisions round down to whole GiB: a capacity of 21474836480 bytes gives 20, and
        // 1.9 GiB allocated shows as 1.
        info.spec.disk_size_gb = static_cast<std::int32_t>(block.capacity / gibibyte);
        info.spec.disk_used_gb = static_cast<std::int32_t>(block.allocation / gibibyte);
      }
      // Needs the state and core count set above. A stopped domain without a usable count takes it
      // from its XML, or keeps the old value if the XML has none.
      if (info.state == VmState::stopped && info.spec.cpu_cores < 1) {
        info.spec.cpu_cores = vcpu_count(*xml).value_or(info.spec.cpu_cores);
      }
      auto console = vnc_console(*xml);
      info.vnc_port = console.port.value_or(info.vnc_port);
      info.vnc_address = console.address.value_or(info.vnc_address);
    }

  }  // namespace

  // Without a default label the compiler can warn when a new state lacks a name; "unknown" answers
  // only for a value outside the enumeration.
  const char *vm_state_name(VmState state) {
    switch (state) {
      case VmState::stopped:
        return "stopped";
      case VmState::starting:
        return "starting";
      case VmState::running:
        return "running";
      case VmState::stopping:
        return "stopping";
      case VmState::error:
        return "error";
    }
    return "unknown";
  }

  VmManager &VmManager::instance() {
    // C++ initialises a function's static once even when several threads arrive together, so the
    // first call needs no lock.
    static VmManager manager;
    return manager;
  }

  VmManager::VmManager() {
    // libvirt sets up its per-thread error records on the first connection;
    // clearing an error before one (as with a registry that cannot be read,
    // which keeps the manager from connecting) would free what it never had.
    virInitialize();
    virSetErrorFunc(nullptr, quiet_libvirt_errors);
  }

  VmManager::~VmManager() {
    // Closing may write to a daemon that is already gone. No StateLock is taken here, so the
    // shield is set up directly and must come before the close.
    SigpipeShield shield;
    if (connection) {
      virConnectClose(connection);
    }
  }

  std::string VmManager::registry_directory() {
    return config::vm.vm_state_dir;
  }

  std::string VmManager::registry_path() {
    return (fs::path {config::vm.vm_state_dir} / "vm_ids.json").string();
  }

  // Writes last_error, so the caller must hold the mutex.
  void VmManager::fail(const std::string &text) {
    last_error = text;
    BOOST_LOG(error_log) << text;
  }

  // Only a directory that cannot be created makes this fail, and initialized then stays false. A
  // state file that cannot be read is logged and start-up goes on.
  bool VmManager::init(const std::string &path) {
    StateLock lock {*this};
    state_db_path = path;
    auto directory = fs::path {path}.parent_path();
    std::error_code ec;
    if (!directory.empty() && !fs::exists(directory, ec)) {
      fs::create_directories(directory, ec);
      if (ec) {
        BOOST_LOG(error_log) << "Cannot create VM DB directory: " << ec.message();
        return false;
      }
    }
    // Never waits for a writer: a FIFO in the file's place would hold the start.
    auto file = read_regular_file(path);
    // Only whether the text could be read matters here; its content is not parsed.
    if (file.text) {
      BOOST_LOG(info_log) << "VM state database loaded: " << path;
    }
    else if (file.missing) {
      BOOST_LOG(info_log) << "No existing VM state database, starting fresh: " << path;
    }
    else {
      BOOST_LOG(error_log) << "Couldn't read " << path << ": " << file.failure << "; starting without a VM state database";
    }

    gpu_pci_id = config::vm.vm_gpu_pci_id;
    gpu_audio_pci_id = config::vm.vm_gpu_audio_pci_id;
    // Detection runs only without a configured GPU. It then replaces the audio address as well, so
    // that both functions come from the same candidate.
    if (gpu_pci_id.empty()) {
      BOOST_LOG(info_log) << "No GPU PCI ID configured, auto-detecting...";
      auto candidates = discover_passthrough_gpus();
      if (candidates.empty()) {
        BOOST_LOG(warning_log) << "No AMD GPU detected for passthrough";
      }
      else {
        const auto &best = candidates.front();
        gpu_pci_id = best.pci_id;
        gpu_audio_pci_id = best.audio_pci_id;
        // Later readers of the settings (the GPU mode among them) see the
        // detected GPU; the configuration file is not rewritten.
        config::vm.vm_gpu_pci_id = gpu_pci_id;
        config::vm.vm_gpu_audio_pci_id = gpu_audio_pci_id;
        BOOST_LOG(info_log) << "Auto-detected GPU: " << best.pci_id << " (" << best.description << ")"
                            << " Audio: " << best.audio_pci_id;
      }
    }
    BOOST_LOG(info_log) << "GPU PCI: " << gpu_pci_id << " Audio PCI: " << gpu_audio_pci_id;
    initialized = true;
    return true;
  }

  bool VmManager::report_startup_state() {
    StateLock lock {*this};
    if (!initialized) {
      return false;
    }
    if (!gpu_pci_id.empty()) {
      auto driver = pci_driver_name(gpu_pci_id);
      if (driver == "vfio-pci") {
        // A GPU already on vfio-pci at start-up is taken as handed over, for instance when the
        // host program restarted while a VM kept running. With another driver, or none, the state
        // keeps its initial bare_metal_ready.
        current_gpu_state = GpuState::vm_running;
        BOOST_LOG(info_log) << "GPU " << gpu_pci_id << " on vfio-pci (passthrough)";
      }
      else if (!driver.empty()) {
        BOOST_LOG(info_log) << "GPU " << gpu_pci_id << " on " << driver << " (bare metal)";
      }
    }
    auto vms = enumerate_domains();
    if (!registry_failure.empty()) {
      return true;  // said when the file was read
    }
    BOOST_LOG(info_log) << "VM subsystem initialized with " << vms.size() << " domain(s)";
    for (const auto &vm : vms) {
      BOOST_LOG(info_log) << "  VM id=" << vm.vm_id << " name=" << vm.spec.name;
    }
    return true;
  }

  bool VmManager::ensure_connected() {
    if (connection) {
      // libvirt answers 1 for alive, 0 for dead and -1 for a failed check; the last two both lead
      // to a new connection.
      if (virConnectIsAlive(connection) == 1) {
        return true;
      }
      BOOST_LOG(warning_log) << "libvirt connection is stale (libvirtd restarted?); reconnecting";
      virConnectClose(connection);
      connection = nullptr;
    }
    const auto &uri = config::vm.vm_libvirt_uri;
    // libvirt wants its event handling in place before a connection is opened, so this must stay
    // ahead of virConnectOpen.
    start_libvirt_event_loop();
    connection = virConnectOpen(uri.c_str());
    if (connection) {
      BOOST_LOG(info_log) << "Connected to libvirt";
      return true;
    }
    // The connection is null here, so the next call tries to open it again.
    fail("Failed to connect to libvirt (" + uri + ")");
    return false;
  }

  std::vector<VmInfo> VmManager::list_vms() {
    StateLock lock {*this};
    if (!ensure_connected()) {
      return {};
    }
    return enumerate_domains();
  }

  std::vector<VmInfo> VmManager::enumerate_domains() {
    // The registry comes first, so no domain gets an id while the stored mapping cannot be read.
    if (!registry_readable() || !ensure_connected()) {
      return {};
    }
    // The registry maps ids to names, so this set spares a scan for each domain. It also grows
    // with each adopted name, so one that turns up in both listings below reaches id_for_domain
    // once.
    std::unordered_set<std::string> known;
    for (const auto &[id, name] : domains) {
      known.insert(name);
    }
    auto adopt = [&](const std::string &name) {
      if (known.insert(name).second) {
        id_for_domain(name);
      }
    };

    int running = virConnectNumOfDomains(connection);
    if (running > 0) {
      std::vector<int> ids(static_cast<std::size_t>(running));
      // Domains may come and go between the count and this call. The count caps what is written,
      // and a failure gives -1, which skips the loop.
      int listed = virConnectListDomains(connection, ids.data(), running);
      for (int i = 0; i < listed; ++i) {
        libvirt::domain_t domain {virDomainLookupByID(connection, ids[static_cast<std::size_t>(i)])};
        // A domain that stopped since the listing has no handle any more and is passed over.
        if (const char *name = domain ? virDomainGetName(domain.get()) : nullptr) {
          adopt(name);
        }
      }
    }
    int defined = virConnectNumOfDefinedDomains(connection);
    if (defined > 0) {
      std::vector<char *> names(static_cast<std::size_t>(defined), nullptr);
      int listed = virConnectListDefinedDomains(connection, names.data(), defined);
      for (int i = 0; i < listed; ++i) {
        // libvirt leaves the returned names to the caller to free, so each one goes through
        // take_text, even when it is already known.
        if (auto name = libvirt::take_text(names[static_cast<std::size_t>(i)])) {
          adopt(*name);
        }
      }
    }

    std::vector<VmInfo> list;
    list.reserve(domains.size());
    // The walk follows the registry, not libvirt: a registered name whose domain is gone stays in
    // the list with default figures. The map gives no fixed order.
    for (const auto &[id, name] : domains) {
      VmInfo info;
      info.vm_id = id;
      info.spec.name = name;
      if (libvirt::domain_t domain {virDomainLookupByName(connection, name.c_str())}) {
        fill_from_libvirt(domain.get(), info);
      }
      list.push_back(std::move(info));
    }
    // Lookups of vanished domains leave an error on this thread; it is cleared because the listing
    // itself succeeded.
    virResetLastError();
    return list;
  }

  VmState VmManager::vm_state(std::int32_t id) {
    StateLock lock {*this};
    if (!connection) {
      return VmState::error;
    }
    return vm_state_unlocked(id).value_or(VmState::error);
  }

  std::optional<VmState> VmManager::vm_state_unlocked(std::int32_t id) {
    if (!connection) {
      return std::nullopt;
    }
    auto domain = libvirt::domain_for_vm(*this, id);
    if (!domain) {
      virResetLastError();
      // No domain behind the id counts as stopped, while an empty result means that libvirt could
      // not be asked.
      return VmState::stopped;
    }
    virDomainInfo facts {};
    if (virDomainGetInfo(domain.get(), &facts) != 0) {
      return std::nullopt;
    }
    return queried_state(facts.state);
  }

  bool VmManager::vm_is_running(std::int32_t id) {
    if (!connection) {
      return false;
    }
    auto domain = libvirt::domain_for_vm(*this, id);
    virDomainInfo facts {};
    if (!domain || virDomainGetInfo(domain.get(), &facts) != 0) {
      return false;
    }
    // Stricter than queried_state: a paused domain does not count as running here.
    return facts.state == VIR_DOMAIN_RUNNING || facts.state == VIR_DOMAIN_BLOCKED;
  }

  GpuState VmManager::gpu_state() {
    StateLock lock {*this};
    return current_gpu_state;
  }

  std::string VmManager::last_error_text() {
    StateLock lock {*this};
    return last_error;
  }

  // This setter and the three after it record the state as told, without checking the transition,
  // and always answer true.
  bool VmManager::set_vm_running() {
    StateLock lock {*this};
    current_gpu_state = GpuState::vm_running;
    return true;
  }

  bool VmManager::set_vm_stopping() {
    StateLock lock {*this};
    current_gpu_state = GpuState::vm_stopping;
    return true;
  }

  bool VmManager::set_bare_metal_ready() {
    StateLock lock {*this};
    current_gpu_state = GpuState::bare_metal_ready;
    return true;
  }

  bool VmManager::set_error_recovery_required() {
    StateLock lock {*this};
    current_gpu_state = GpuState::error_recovery_required;
    return true;
  }

}  // namespace vm
