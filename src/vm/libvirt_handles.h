#pragma once
// Owning libvirt handles and the look-ups every VM operation shares. Only
// the VM manager's own files include this.

#include "foundation/uniq_ptr.h"
#include "vm/vm_manager.h"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vm::libvirt {

  using domain_t = util::safe_ptr<virDomain, &virDomainFree>;
  using network_t = util::safe_ptr<virNetwork, &virNetworkFree>;
  using snapshot_t = util::safe_ptr<virDomainSnapshot, &virDomainSnapshotFree>;

  // libvirt's message of this thread's last error, else the fallback.
  std::string last_error_or(const std::string &fallback);

  // A text libvirt allocated, copied and freed; empty for null.
  std::optional<std::string> take_text(char *text);

  // By the registry name only: nothing reaches a domain through its libvirt
  // ID number. Null without a connection, an entry or a domain.
  domain_t registered_domain(VmManager &manager, std::int32_t id);

  // By the registry name, then the running domain whose libvirt ID number
  // equals the VM id.
  domain_t domain_for_vm(VmManager &manager, std::int32_t id);

  std::optional<std::string> domain_xml(virDomainPtr domain, unsigned flags);
  std::optional<std::string> domain_uuid(virDomainPtr domain);

  // Redefines a domain from edited XML; the new handle is released at once.
  bool redefine(VmManager &manager, const std::string &xml);

}  // namespace vm::libvirt
