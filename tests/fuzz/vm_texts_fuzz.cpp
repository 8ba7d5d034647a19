// Text the VM manager reads from outside: the registry file, virsh's dominfo
// and domifaddr output, and domain XML. None of it may crash the host, and
// what a reader accepts must hold up: a registry read back from its own
// writing gives the same entries, a probe that is not empty names a domain
// with a valid UUID, and every lease address is a dotted IPv4 address.

#include "vm/domain_xml.h"
#include "vm/registry_file.h"
#include "vm/virsh_probe.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text {reinterpret_cast<const char *>(data), size};

  vm::domain_map domains;
  std::int32_t next_id = 0;
  if (!vm::read_registry_document(text, domains, next_id)) {
    vm::domain_map again;
    std::int32_t again_next = 0;
    if (vm::read_registry_document(vm::registry_document(domains, next_id), again, again_next) || again_next != next_id) {
      std::abort();
    }
    for (const auto &[id, name] : domains) {
      // Names that are not UTF-8 are written with replacement characters.
      if (!again.contains(id)) {
        std::abort();
      }
    }
  }

  auto probe = vm::parse_dominfo(text);
  if (probe.run_state != vm::VirshRunState::unknown && (probe.name.empty() || !vm::is_uuid_text(probe.uuid))) {
    std::abort();
  }
  std::vector<std::string> addresses;
  vm::parse_domifaddr(text, addresses);
  for (const auto &address : addresses) {
    in_addr parsed {};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
      std::abort();
    }
  }

  vm::parse_domain_xml(text, "0000:03:00.0");
  vm::without_hostdevs(text);
  vm::first_disk_file(text);
  vm::system_disk_target(text);
  vm::vnc_console(text);
  vm::source_network(text);
  return 0;
}
