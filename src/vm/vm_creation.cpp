// Checking a creation request, defining the domain from the template and
// giving it the next VM id of the registry.

#include "foundation/config.h"
#include "foundation/logging.h"
#include "vm/domain_xml.h"
#include "vm/libvirt_handles.h"
#include "vm/vm_manager.h"

#include <sys/statvfs.h>

#include <limits>
#include <regex>

namespace vm {

  namespace {

    const std::regex &name_pattern() {
      static const std::regex pattern {"^[A-Za-z0-9][A-Za-z0-9._-]*$", std::regex::ECMAScript};
      return pattern;
    }

    std::string already_exists(const std::string &name) {
      return "A VM named '" + name + "' already exists";
    }

  }  // namespace

  std::string VmManager::validate_new_vm(const std::string &name, std::int32_t disk_size_gb) {
    StateLock lock {*this};
    VmSpec spec;
    spec.name = name;
    spec.disk_size_gb = disk_size_gb;
    return validate_new_vm_unlocked(spec, false);
  }

  std::string VmManager::validate_new_vm(const VmSpec &spec) {
    StateLock lock {*this};
    return validate_new_vm_unlocked(spec, true);
  }

  std::string VmManager::validate_new_vm_unlocked(const VmSpec &spec, bool check_sizes) {
    const auto &name = spec.name;
    if (name.empty()) {
      return "VM name is required";
    }
    if (!std::regex_match(name, name_pattern())) {
      return "Name may contain only letters, digits, dots, hyphens and underscores, and must start with a letter or digit";
    }
    if (check_sizes && spec.cpu_cores < 1) {
      return "A VM needs at least 1 CPU core";
    }
    if (check_sizes && spec.ram_mb < 1) {
      return "A VM needs at least 1 MiB of memory";
    }
    // A negative size would pass the space check as a huge unsigned number
    // and reach qemu-img.
    if (spec.disk_size_gb < 0) {
      return "Disk size must not be negative";
    }
    for (const auto &[id, known] : domains) {
      if (known == name) {
        return already_exists(name);
      }
    }
    if (ensure_connected()) {
      if (libvirt::domain_t {virDomainLookupByName(connection, name.c_str())}) {
        return already_exists(name);
      }
      virResetLastError();
    }
    struct statvfs space {};
    if (::statvfs(config::vm.vm_image_dir.c_str(), &space) == 0) {
      auto available = static_cast<unsigned long long>(space.f_bavail) * space.f_frsize;
      auto wanted = static_cast<unsigned long long>(spec.disk_size_gb) * 1'000'000'000ull;
      if (available < wanted) {
        return "Not enough free disk space for a " + std::to_string(spec.disk_size_gb) + " GB disk";
      }
    }
    return {};
  }

  std::int32_t VmManager::create_vm(const VmSpec &spec) {
    StateLock lock {*this};
    if (!registry_readable() || !ensure_connected()) {
      return -1;
    }
    if (auto refusal = validate_new_vm_unlocked(spec, true); !refusal.empty()) {
      last_error = refusal;
      BOOST_LOG(error_log) << "VM create validation failed: " << refusal;
      return -1;
    }
    load_registry();
    if (next_id == std::numeric_limits<std::int32_t>::max()) {
      fail("No VM id left for a new VM");
      return -1;
    }
    auto id = next_id;
    auto copy = spec;
    copy.id = id;
    if (!ensure_vm_network(copy)) {
      return -1;
    }
    if (!define_domain(copy)) {
      return -1;
    }
    next_id = id + 1;
    if (save_registry()) {
      return id;
    }
    undefine_domain(id);
    domains.erase(id);
    next_id = id;
    fail(registry_save_error());
    return -1;
  }

  bool VmManager::define_domain(const VmSpec &spec) {
    if (!connection) {
      return false;
    }
    auto xml = build_domain_xml(spec, host_cpu_is_amd());
    libvirt::domain_t domain {virDomainDefineXML(connection, xml.c_str())};
    if (!domain) {
      last_error = libvirt::last_error_or("Failed to define domain");
      BOOST_LOG(error_log) << "libvirt define domain error: " << last_error;
      return false;
    }
    if (const char *name = virDomainGetName(domain.get())) {
      domains[spec.id] = name;
      BOOST_LOG(info_log) << "Domain " << name << " mapped to VM ID " << spec.id;
    }
    domain.reset();
    BOOST_LOG(info_log) << "Domain " << spec.name << " defined successfully";
    return true;
  }

  bool VmManager::undefine_domain(std::int32_t id) {
    if (!connection) {
      return false;
    }
    auto domain = libvirt::registered_domain(*this, id);
    if (!domain) {
      virResetLastError();
      return false;
    }
    // A UEFI domain that has run keeps an NVRAM file, and without the flag
    // that removes it libvirt's QEMU driver refuses the undefinition; drivers
    // without NVRAM refuse that flag instead.
    if (virDomainUndefineFlags(domain.get(), VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA | VIR_DOMAIN_UNDEFINE_NVRAM) != 0) {
      virDomainUndefineFlags(domain.get(), VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA);
    }
    virResetLastError();
    return true;
  }

}  // namespace vm
