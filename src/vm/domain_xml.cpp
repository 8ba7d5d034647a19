#include "vm/domain_xml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace vm {

  namespace {

    namespace pt = boost::property_tree;

    constexpr std::array<std::pair<char, std::string_view>, 5> entities {{
      {'&', "&amp;"},
      {'<', "&lt;"},
      {'>', "&gt;"},
      {'\'', "&apos;"},
      {'"', "&quot;"},
    }};

    // The text between `opening` (searched from `from`) and the next `closing`.
    std::optional<std::string> text_between(const std::string &xml, const std::string &opening, const std::string &closing,
                                            std::size_t from = 0) {
      auto start = xml.find(opening, from);
      if (start == std::string::npos) {
        return std::nullopt;
      }
      start += opening.size();
      auto end = xml.find(closing, start);
      if (end == std::string::npos) {
        return std::nullopt;
      }
      return xml.substr(start, end - start);
    }

    // Optional leading blanks and "0x", then hexadecimal digits to the end,
    // within 64 bits.
    std::optional<unsigned long long> hex_number(const std::string &text) {
      std::size_t at = 0;
      while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
        ++at;
      }
      if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        at += 2;
      }
      if (at == text.size()) {
        return std::nullopt;
      }
      unsigned long long value = 0;
      for (; at < text.size(); ++at) {
        char c = text[at];
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
          return std::nullopt;
        }
        unsigned digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (value > (ULLONG_MAX - digit) / 16) {
          return std::nullopt;
        }
        value = value * 16 + digit;
      }
      return value;
    }

    std::optional<std::array<unsigned long long, 4>> pci_address(const std::string &id) {
      auto first = id.find(':');
      if (first == std::string::npos) {
        return std::nullopt;
      }
      auto second = id.find(':', first + 1);
      if (second == std::string::npos) {
        return std::nullopt;
      }
      auto dot = id.find('.', second + 1);
      if (dot == std::string::npos) {
        return std::nullopt;
      }
      auto end = id.find(':', dot + 1);
      std::array<std::string, 4> pieces {
        id.substr(0, first),
        id.substr(first + 1, second - first - 1),
        id.substr(second + 1, dot - second - 1),
        id.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1),
      };
      std::array<unsigned long long, 4> numbers {};
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto number = hex_number(pieces[i]);
        if (!number) {
          return std::nullopt;
        }
        numbers[i] = *number;
      }
      return numbers;
    }

    struct bad_address {};

    // Whether one hostdev names the address; throws bad_address for an
    // attribute that is present but no hexadecimal number.
    bool hostdev_matches(const pt::ptree &hostdev, const std::array<unsigned long long, 4> &wanted) {
      if (hostdev.get("<xmlattr>.type", std::string {}) != "pci" || hostdev.get("<xmlattr>.mode", std::string {"subsystem"}) != "subsystem") {
        return false;
      }
      auto address = hostdev.get_child_optional("source.address");
      if (!address) {
        return false;
      }
      constexpr std::array<const char *, 4> names {"<xmlattr>.domain", "<xmlattr>.bus", "<xmlattr>.slot", "<xmlattr>.function"};
      bool all_equal = true;
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto value = address->get_optional<std::string>(names[i]);
        if (!value) {
          return false;
        }
        auto number = hex_number(*value);
        if (!number) {
          throw bad_address {};
        }
        all_equal = all_equal && *number == wanted[i];
      }
      return all_equal;
    }

    // The "devices" element below the root "domain", when the text parses.
    std::optional<pt::ptree> domain_devices(const std::string &xml) {
      try {
        std::istringstream in {xml};
        pt::ptree tree;
        pt::read_xml(in, tree);
        if (auto devices = tree.get_child_optional("domain.devices")) {
          return *devices;
        }
      } catch (const std::exception &) {
      }
      return std::nullopt;
    }

  }  // namespace

  std::string xml_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      bool special = false;
      for (const auto &[character, entity] : entities) {
        if (c == character) {
          out.append(entity);
          special = true;
          break;
        }
      }
      if (!special) {
        out.push_back(c);
      }
    }
    return out;
  }

  std::string xml_unescape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      bool replaced = false;
      if (text[at] == '&') {
        for (const auto &[character, entity] : entities) {
          if (text.compare(at, entity.size(), entity) == 0) {
            out.push_back(character);
            at += entity.size();
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) {
        out.push_back(text[at++]);
      }
    }
    return out;
  }

  bool cpuinfo_names_amd(std::istream &cpuinfo) {
    std::string line;
    while (std::getline(cpuinfo, line)) {
      if (line.size() <= 8) {
        continue;
      }
      if (line.find("vendor_id") != std::string::npos) {
        return line.find("AuthenticAMD") != std::string::npos;
      }
    }
    return false;
  }

  bool host_cpu_is_amd() {
    std::ifstream cpuinfo {"/proc/cpuinfo"};
    return cpuinfo && cpuinfo_names_amd(cpuinfo);
  }

  std::string build_domain_xml(const VmSpec &spec, bool amd_host) {
    auto cores = std::to_string(spec.cpu_cores);
    bool with_iso = !spec.iso_path.empty();
    std::string xml;
    xml += "<domain type='kvm' xmlns:qemu='http://libvirt.org/schemas/domain/qemu/1.0'>\n";
    xml += "  <name>" + xml_escape(spec.name) + "</name>\n";
    xml += "  <uuid>" + xml_escape(spec.uuid) + "</uuid>\n";
    xml += "  <memory unit='MiB'>" + std::to_string(spec.ram_mb) + "</memory>\n";
    xml += "  <vcpu>" + cores + "</vcpu>\n";
    xml += "  <os firmware='efi'>\n";
    xml += "    <type arch='x86_64' machine='q35'>hvm</type>\n";
    if (!spec.secure_boot) {
      xml += "    <firmware>\n";
      xml += "      <feature enabled='no' name='enrolled-keys'/>\n";
      xml += "      <feature enabled='no' name='secure-boot'/>\n";
      xml += "    </firmware>\n";
    }
    xml += std::string {"    "} + (with_iso ? "<boot dev='cdrom'/>" : "") + "<boot dev='hd'/>\n";
    xml += "  </os>\n";
    xml += "  <features>\n";
    xml += "    <acpi/>\n";
    xml += "    <apic/>\n";
    xml += "    <hyperv>\n";
    xml += "      <relaxed state='on'/>\n";
    xml += "      <vapic state='on'/>\n";
    xml += "      <spinlocks state='on' retries='8191'/>\n";
    xml += "    </hyperv>\n";
    xml += "    <vmport state='off'/>\n";
    xml += "  </features>\n";
    xml += "  <cpu mode='host-passthrough' check='none'>\n";
    xml += "    <topology sockets='1' dies='1' clusters='1' cores='" + cores + "' threads='1'/>\n";
    if (amd_host) {
      xml += "    <feature policy='require' name='topoext'/>\n";
    }
    xml += "  </cpu>\n";
    xml += "  <clock offset='localtime'>\n";
    xml += "    <timer name='rtc' tickpolicy='catchup'/>\n";
    xml += "    <timer name='pit' tickpolicy='delay'/>\n";
    xml += "    <timer name='hpet' present='no'/>\n";
    xml += "    <timer name='hypervclock' present='yes'/>\n";
    xml += "  </clock>\n";
    xml += "  <devices>\n";
    xml += "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n";
    xml += "    <disk type='file' device='disk'>\n";
    xml += "      <driver name='qemu' type='qcow2'/>\n";
    xml += "      <source file='" + xml_escape(spec.disk_path) + "'/>\n";
    xml += "      <target dev='sda' bus='sata'/>\n";
    xml += "    </disk>";
    if (with_iso) {
      xml += "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='" + xml_escape(spec.iso_path) +
             "'/><target dev='sdb' bus='sata'/><readonly/></disk>";
    }
    xml += "\n";
    xml += "    <controller type='usb' index='0' model='qemu-xhci'/>\n";
    xml += "    <controller type='pci' index='0' model='pcie-root'/>\n";
    for (auto [index, port] : {std::pair {"1", "0x8"}, std::pair {"2", "0x9"}, std::pair {"3", "0xa"}}) {
      xml += std::string {"    <controller type='pci' index='"} + index + "' model='pcie-root-port'>\n";
      xml += "      <model name='pcie-root-port'/>\n";
      xml += std::string {"      <target chassis='"} + index + "' port='" + port + "'/>\n";
      xml += "    </controller>\n";
    }
    xml += "    <interface type='network'>\n";
    xml += "      <source network='" + xml_escape(spec.network) + "'/>\n";
    xml += "      <model type='e1000'/>\n";
    xml += "    </interface>\n";
    xml += "    <sound model='ich9'>\n";
    xml += "      <audio id='1'/>\n";
    xml += "    </sound>\n";
    xml += "    <audio id='1' type='pulseaudio' server='unix:/var/tmp/qemurtd/pulse/native'/>\n";
    xml += "    <input type='tablet' bus='usb'/>\n";
    xml += "    <input type='mouse' bus='ps2'/>\n";
    xml += "    <input type='keyboard' bus='ps2'/>\n";
    xml += "    <graphics type='vnc' port='-1' autoport='yes' listen='127.0.0.1'>\n";
    xml += "      <listen type='address' address='127.0.0.1'/>\n";
    xml += "    </graphics>\n";
    xml += "    <video>\n";
    xml += "      <model type='virtio' heads='1' primary='yes'/>\n";
    xml += "    </video>\n";
    xml += "    <tpm model='tpm-crb'>\n";
    xml += "      <backend type='emulator' persistent_state='yes'/>\n";
    xml += "    </tpm>\n";
    xml += "  </devices>\n";
    xml += "  <seclabel type='none' model='apparmor'/>\n";
    xml += "  <qemu:commandline>\n";
    xml += "    <qemu:env name='PULSE_SERVER' value='unix:/var/tmp/qemurtd/pulse/native'/>\n";
    xml += "    <qemu:env name='PULSE_COOKIE' value='/var/tmp/qemurtd/cookie'/>\n";
    xml += "    <qemu:env name='XDG_RUNTIME_DIR' value='/var/tmp/qemurtd'/>\n";
    xml += "  </qemu:commandline>\n";
    xml += "</domain>\n";
    return xml;
  }

  std::string nat_network_xml(const std::string &name, const std::string &bridge) {
    return "<network>  <name>" + xml_escape(name) +
           "</name>  <forward mode='nat'/>  <bridge name='" + xml_escape(bridge) +
           "' stp='on' delay='0'/>  <ip address='192.168.122.1' netmask='255.255.255.0'>"
           "    <dhcp><range start='192.168.122.2' end='192.168.122.254'/></dhcp>  </ip></network>";
  }

  std::string snapshot_xml(const std::string &name, const std::string &description) {
    return "<domainsnapshot><name>" + xml_escape(name) + "</name><description>" + xml_escape(description) +
           "</description></domainsnapshot>";
  }

  DomainXmlFlags parse_domain_xml(const std::string &xml, const std::string &gpu_pci_id) {
    auto devices = domain_devices(xml);
    if (!devices) {
      return {};
    }
    if (gpu_pci_id.empty()) {
      return {true, false};
    }
    auto wanted = pci_address(gpu_pci_id);
    if (!wanted) {
      return {};
    }
    try {
      for (const auto &[name, child] : *devices) {
        if (name == "hostdev" && hostdev_matches(child, *wanted)) {
          return {true, true};
        }
      }
    } catch (const bad_address &) {
      return {};
    }
    return {true, false};
  }

  std::string system_disk_target(const std::string &xml) {
    auto disk = xml.find("<disk type='file' device='disk'>");
    if (disk == std::string::npos) {
      disk = xml.find("<disk type='file' device='disk'");
    }
    if (disk == std::string::npos) {
      return "vda";
    }
    auto end = xml.find("</disk>", disk);
    auto element = xml.substr(disk, end == std::string::npos ? std::string::npos : end - disk);
    return text_between(element, "<target dev='", "'").value_or("vda");
  }

  std::optional<std::int32_t> vcpu_count(const std::string &xml) {
    auto vcpu = xml.find("<vcpu");
    if (vcpu == std::string::npos) {
      return std::nullopt;
    }
    auto text = text_between(xml, ">", "</vcpu>", vcpu);
    return text ? leading_integer(*text) : std::nullopt;
  }

  VncConsole vnc_console(const std::string &xml) {
    VncConsole console;
    auto vnc = xml.find("type='vnc'");
    if (vnc == std::string::npos) {
      return console;
    }
    if (auto port = text_between(xml, "port='", "'", vnc)) {
      console.port = leading_integer(*port);
    }
    console.address = text_between(xml, "listen='", "'", vnc);
    return console;
  }

  std::string source_network(const std::string &xml) {
    return xml_unescape(text_between(xml, "<source network='", "'").value_or(""));
  }

  std::string without_hostdevs(const std::string &xml) {
    std::string out;
    std::size_t at = 0;
    while (true) {
      auto start = xml.find("<hostdev", at);
      if (start == std::string::npos) {
        out.append(xml, at, std::string::npos);
        return out;
      }
      out.append(xml, at, start - at);
      auto end = xml.find("</hostdev>", start);
      if (end == std::string::npos) {
        // An unclosed device is left as it stands, with all that follows.
        out.append(xml, start, std::string::npos);
        return out;
      }
      at = end + std::string_view {"</hostdev>"}.size();
    }
  }

  std::string first_disk_file(const std::string &xml) {
    auto devices = domain_devices(xml);
    if (!devices) {
      return {};
    }
    for (const auto &[name, child] : *devices) {
      if (name == "disk" && child.get("<xmlattr>.device", std::string {"disk"}) == "disk") {
        return child.get("source.<xmlattr>.file", std::string {});
      }
    }
    return {};
  }

  bool replace_first(std::string &text, const std::string &from, const std::string &to) {
    auto at = text.find(from);
    if (at == std::string::npos) {
      return false;
    }
    text.replace(at, from.size(), to);
    return true;
  }

  std::optional<std::int32_t> leading_integer(const std::string &text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
    }
    std::size_t digits = at;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) {
      ++digits;
    }
    if (digits >= text.size() || !std::isdigit(static_cast<unsigned char>(text[digits]))) {
      return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text.c_str() + at, &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }

}  // namespace vm
