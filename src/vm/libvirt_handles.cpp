#include "vm/libvirt_handles.h"

#include <cstdlib>

namespace vm::libvirt {

  std::string last_error_or(const std::string &fallback) {
    virErrorPtr error = virGetLastError();
    if (error && error->message && *error->message) {
      return error->message;
    }
    return fallback;
  }

  std::optional<std::string> take_text(char *text) {
    if (!text) {
      return std::nullopt;
    }
    std::string copy {text};
    std::free(text);
    return copy;
  }

  domain_t registered_domain(VmManager &manager, std::int32_t id) {
    if (!manager.connection) {
      return nullptr;
    }
    auto entry = manager.domains.find(id);
    if (entry == manager.domains.end()) {
      return nullptr;
    }
    return domain_t {virDomainLookupByName(manager.connection, entry->second.c_str())};
  }

  domain_t domain_for_vm(VmManager &manager, std::int32_t id) {
    if (auto domain = registered_domain(manager, id)) {
      return domain;
    }
    if (!manager.connection) {
      return nullptr;
    }
    virResetLastError();
    return domain_t {virDomainLookupByID(manager.connection, id)};
  }

  std::optional<std::string> domain_xml(virDomainPtr domain, unsigned flags) {
    return take_text(virDomainGetXMLDesc(domain, flags));
  }

  std::optional<std::string> domain_uuid(virDomainPtr domain) {
    char text[VIR_UUID_STRING_BUFLEN] {};
    if (virDomainGetUUIDString(domain, text) != 0) {
      return std::nullopt;
    }
    return std::string {text};
  }

  bool redefine(VmManager &manager, const std::string &xml) {
    domain_t defined {virDomainDefineXML(manager.connection, xml.c_str())};
    return defined != nullptr;
  }

}  // namespace vm::libvirt
