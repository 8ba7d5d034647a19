#pragma once
// libvirt documents written and read by the VM manager: the domain template,
// the NAT network and snapshot definitions, and the pieces read back from a
// domain's XML.

#include "vm/vm_types.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace vm {

  // The five XML special characters as predefined entities, so a value can
  // neither end an attribute nor add elements.
  std::string xml_escape(const std::string &text);
  std::string xml_unescape(const std::string &text);

  // The first "vendor_id" line (lines of eight characters or fewer are
  // skipped) decides; the host is AMD when it names "AuthenticAMD".
  bool cpuinfo_names_amd(std::istream &cpuinfo);
  bool host_cpu_is_amd();

  // The q35/UEFI template filled from a VmSpec; topoext is required on an
  // AMD host.
  std::string build_domain_xml(const VmSpec &spec, bool amd_host);

  // A NAT network on 192.168.122.0/24 with DHCP from .2 to .254.
  std::string nat_network_xml(const std::string &name, const std::string &bridge);

  std::string snapshot_xml(const std::string &name, const std::string &description);

  struct DomainXmlFlags {
    bool parsed = false;
    bool gpu_attached = false;
  };

  // Whether the domain's devices hold a PCI host device at the GPU's address
  // (domain:bus:slot.function, hexadecimal, with or without "0x").
  DomainXmlFlags parse_domain_xml(const std::string &xml, const std::string &gpu_pci_id);

  // Pieces found by text search, as libvirt writes its documents.
  struct VncConsole {
    std::optional<std::int32_t> port;
    std::optional<std::string> address;
  };

  // The target device of the first file disk, else "vda".
  std::string system_disk_target(const std::string &xml);
  // The number in the first "<vcpu" element, when it is one.
  std::optional<std::int32_t> vcpu_count(const std::string &xml);
  VncConsole vnc_console(const std::string &xml);
  // The network of the first interface ("<source network='"), entities
  // resolved; empty when there is none.
  std::string source_network(const std::string &xml);
  // Every stretch from "<hostdev" up to and including the next "</hostdev>"
  // cut out.
  std::string without_hostdevs(const std::string &xml);
  // The file of the first disk of device "disk" (not a CD-ROM), from a
  // parsed tree; empty when there is none or the XML does not parse.
  std::string first_disk_file(const std::string &xml);

  // Replaces the first occurrence; false when there is none.
  bool replace_first(std::string &text, const std::string &from, const std::string &to);

  // Leading white space, a sign and decimal digits, as far as they go;
  // nothing when no digit comes first or the value leaves 32 bits.
  std::optional<std::int32_t> leading_integer(const std::string &text);

}  // namespace vm
