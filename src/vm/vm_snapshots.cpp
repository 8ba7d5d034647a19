// libvirt snapshots of a VM. The manager keeps no record of them: every
// listed snapshot has no description, no creation time and no baseline mark.

#include "foundation/logging.h"
#include "vm/domain_xml.h"
#include "vm/libvirt_handles.h"
#include "vm/vm_manager.h"

namespace vm {

  std::vector<SnapshotInfo> VmManager::list_snapshots(std::int32_t id) {
    StateLock lock {*this};
    auto domain = libvirt::domain_for_vm(*this, id);
    virResetLastError();
    if (!domain) {
      return {};
    }
    int count = virDomainSnapshotNum(domain.get(), 0);
    if (count < 1) {
      return {};
    }
    std::vector<char *> names(static_cast<std::size_t>(count), nullptr);
    int filled = virDomainSnapshotListNames(domain.get(), names.data(), count, 0);
    if (filled < 0) {
      return {};
    }
    // One element per slot asked for; a snapshot that vanished between the
    // two questions leaves its slot without a name.
    std::vector<SnapshotInfo> snapshots(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      snapshots[i].name = libvirt::take_text(names[i]).value_or("");
    }
    return snapshots;
  }

  bool VmManager::create_snapshot(std::int32_t id, const std::string &name, const std::string &description) {
    StateLock lock {*this};
    if (!registry_readable()) {
      return false;
    }
    if (!connection) {
      last_error = "Not connected to libvirt";
      return false;
    }
    auto domain = libvirt::domain_for_vm(*this, id);
    if (!domain) {
      virResetLastError();
      last_error = "Domain not found for VM " + std::to_string(id);
      return false;
    }
    auto xml = snapshot_xml(name, description);
    libvirt::snapshot_t snapshot {virDomainSnapshotCreateXML(domain.get(), xml.c_str(), 0)};
    if (!snapshot) {
      last_error = "Failed to create snapshot";
      return false;
    }
    return true;
  }

  namespace {

    // Registry name only: a VM id without an entry never reaches a domain
    // through its libvirt ID number.
    template <class Action>
    bool with_snapshot(VmManager &manager, std::int32_t id, const std::string &name, Action action) {
      auto domain = libvirt::registered_domain(manager, id);
      libvirt::snapshot_t snapshot {domain ? virDomainSnapshotLookupByName(domain.get(), name.c_str(), 0) : nullptr};
      bool done = snapshot && action(snapshot.get()) == 0;
      virResetLastError();
      return done;
    }

  }  // namespace

  bool VmManager::revert_snapshot(std::int32_t id, const std::string &name) {
    StateLock lock {*this};
    return with_snapshot(*this, id, name, [](virDomainSnapshotPtr snapshot) { return virDomainRevertToSnapshot(snapshot, 0); });
  }

  bool VmManager::delete_snapshot(std::int32_t id, const std::string &name) {
    StateLock lock {*this};
    return with_snapshot(*this, id, name, [](virDomainSnapshotPtr snapshot) { return virDomainSnapshotDelete(snapshot, 0); });
  }

  bool VmManager::set_baseline_snapshot(std::int32_t id, const std::string &name) {
    BOOST_LOG(info_log) << "Set baseline snapshot: " << name << " for VM " << id;
    return true;
  }

}  // namespace vm
