// Stopping a VM after checking it is still the one the caller meant, and
// deleting a stopped VM with or without its disk.

#include "foundation/config.h"
#include "foundation/logging.h"
#include "vm/domain_xml.h"
#include "vm/libvirt_handles.h"
#include "vm/vm_manager.h"

#include <filesystem>

namespace vm {

  namespace fs = std::filesystem;

  namespace {

    constexpr const char *mapping_unavailable = "VM mapping unavailable; refresh the VM list";

    // Why the disk may not be removed, or nothing: only a regular file inside
    // the image directory goes, so a domain defined by hand cannot make the
    // host delete a file elsewhere.
    std::optional<std::string> disk_removal_refusal(const fs::path &disk, fs::path &resolved) {
      std::error_code ec;
      auto image_dir = fs::weakly_canonical(config::vm.vm_image_dir, ec);
      if (ec) {
        return "the image directory cannot be resolved";
      }
      resolved = fs::weakly_canonical(disk, ec);
      if (ec) {
        return "its path cannot be resolved";
      }
      auto relative = resolved.lexically_relative(image_dir);
      if (relative.empty() || *relative.begin() == ".." || relative == ".") {
        return "it is not inside " + image_dir.string();
      }
      if (!fs::is_regular_file(fs::symlink_status(resolved, ec))) {
        return "it is not a regular file";
      }
      return std::nullopt;
    }

    void delete_disk_of(virDomainPtr domain) {
      auto xml = libvirt::domain_xml(domain, 0);
      auto disk = xml ? first_disk_file(*xml) : std::string {};
      if (disk.empty()) {
        return;
      }
      fs::path resolved;
      if (auto refusal = disk_removal_refusal(disk, resolved)) {
        BOOST_LOG(warning_log) << "Keeping disk " << disk << ": " << *refusal;
        return;
      }
      std::error_code ignored;
      fs::remove(resolved, ignored);
      BOOST_LOG(info_log) << "Deleted disk: " << disk;
    }

  }  // namespace

  bool VmManager::stop_vm(std::int32_t id, bool force, const std::string &expected_uuid) {
    StateLock lock {*this};
    if (!registry_readable() || !ensure_connected()) {
      return false;
    }
    bool gpu_attached = false;
    bool stopped = stop_domain(id, force, expected_uuid, gpu_attached);
    // Only a VM that held the GPU leaves it to be returned; a console VM's
    // stop must not keep host capture paused.
    if (stopped && gpu_attached) {
      current_gpu_state = GpuState::vm_stopping;
    }
    return stopped;
  }

  bool VmManager::stop_domain(std::int32_t id, bool force, const std::string &expected_uuid, bool &gpu_attached) {
    gpu_attached = false;
    auto entry = domains.find(id);
    if (entry == domains.end() || !connection || entry->second.empty()) {
      last_error = mapping_unavailable;
      return false;
    }
    libvirt::domain_t domain {virDomainLookupByName(connection, entry->second.c_str())};
    auto uuid = domain ? libvirt::domain_uuid(domain.get()) : std::nullopt;
    virResetLastError();
    if (!uuid) {
      last_error = "VM not found or identity unavailable; refresh the VM list";
      return false;
    }
    if (!expected_uuid.empty() && expected_uuid != *uuid) {
      last_error = "VM identity changed; no stop performed. Refresh the VM list";
      return false;
    }

    int active = virDomainIsActive(domain.get());
    if (active < 0) {
      last_error = "VM power state unavailable; no stop performed";
      return false;
    }
    bool off = active == 0;
    if (active == 1) {
      // Read before the stop: afterwards the live definition is gone.
      if (auto xml = libvirt::domain_xml(domain.get(), 0)) {
        auto flags = parse_domain_xml(*xml, gpu_pci_id);
        gpu_attached = flags.parsed && flags.gpu_attached;
      }
      bool requested = false;
      if (force) {
        requested = virDomainDestroy(domain.get()) == 0;
      }
      else {
        requested = virDomainShutdownFlags(domain.get(), VIR_DOMAIN_SHUTDOWN_GUEST_AGENT) == 0 ||
                    virDomainShutdownFlags(domain.get(), VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN) == 0;
      }
      if (!requested) {
        last_error = libvirt::last_error_or("Failed to stop VM");
        gpu_attached = false;
        return false;
      }
      off = virDomainIsActive(domain.get()) == 0;
    }
    domain.reset();
    if (off) {
      forget_guest(id, false, *uuid);
    }
    return true;
  }

  bool VmManager::delete_vm(std::int32_t id, bool delete_disk) {
    StateLock lock {*this};
    if (!registry_readable() || !ensure_connected()) {
      return false;
    }
    auto domain = libvirt::registered_domain(*this, id);
    virResetLastError();
    // Undefining a running domain leaves it running without a definition,
    // and its disk would vanish under it.
    if (domain && virDomainIsActive(domain.get()) == 1) {
      fail("VM is running; stop it before deleting it");
      return false;
    }
    // Recorded before anything goes: a deletion the file missed would bring
    // the VM back at the next start, as an entry without its domain.
    auto remaining = domains;
    if (remaining.erase(id) > 0 && !save_registry(remaining)) {
      fail(registry_save_error());
      return false;
    }
    if (delete_disk && domain) {
      delete_disk_of(domain.get());
    }
    domain.reset();
    undefine_domain(id);
    domains.erase(id);
    guest_statuses.erase(id);
    forget_guest(id, true, {});
    return true;
  }

}  // namespace vm
