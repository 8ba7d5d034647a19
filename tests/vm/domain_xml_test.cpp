// What the manager reads from a domain's XML, as tables of documents.

#include "vm/domain_xml.h"

#include <gtest/gtest.h>

namespace {

  // Checks the functions that read and write domain XML as plain text, with no libvirt connection:
  // each test passes a document or a fragment in and compares the returned value. The tables cover
  // the reading side, from GPU attachment to disk targets and consoles, and the last part covers
  // escaping and generated documents. Small wrappers supply the surrounding elements, so a row
  // shows just the part that varies. The tests share no state and need no order.
  std::string domain_with(const std::string &devices) {
    return "<domain type='kvm'><name>x</name><devices>" + devices + "</devices></domain>";
  }

  // The mode argument is pasted straight after the element name, so it must start with its own
  // space; an empty string leaves the attribute out.
  std::string hostdev(const std::string &attributes, const std::string &mode = " mode='subsystem'") {
    return "<hostdev" + mode + " type='pci'><source><address " + attributes + "/></source></hostdev>";
  }

  TEST(DomainXml, GpuAttachment) {
    const std::string gpu = "0000:03:00.0";
    const std::string exact = "domain='0x0000' bus='0x03' slot='0x00' function='0x0'";
    struct case_t {
      std::string xml;
      std::string gpu_id;
      // False in parsed means that either the document or the GPU id could not be read; an empty
      // id is accepted and matches nothing. Addresses compare as numbers, so bus='3' equals the 03
      // of the id. A missing function attribute is not taken as 0: the row parses but does not
      // match, whereas bus='zz' fails the whole parse.
      bool parsed, attached;
    } cases[] = {
      {domain_with(hostdev(exact)), "", true, false},
      {domain_with(hostdev(exact)), gpu, true, true},
      {domain_with(hostdev("domain='0' bus='3' slot='0x0' function='0'")), gpu, true, true},
      {domain_with(hostdev(exact, "")), gpu, true, true},
      {domain_with(hostdev(exact, " mode='capabilities'")), gpu, true, false},
      {domain_with(hostdev("domain='0x0000' bus='0x03' slot='0x00' function='0x1'")), gpu, true, false},
      {domain_with(hostdev("domain='0x0000' bus='0x03' slot='0x00'")), gpu, true, false},
      {domain_with(hostdev("domain='0x0000' bus='zz' slot='0x00' function='0x0'")), gpu, false, false},
      {domain_with("<hostdev mode='subsystem' type='usb'><source><address bus='3' device='2'/></source></hostdev>" +
                   hostdev(exact)),
       gpu, true, true},
      {domain_with(""), "0000:03:00", false, false},
      {domain_with(""), "0000:03:0g.0", false, false},
      {domain_with(""), " 0x0000:03:00.0", true, false},
      {"<domain><name>x</name></domain>", gpu, false, false},
      {"not xml", "", false, false},
    };
    for (const auto &c : cases) {
      auto flags = vm::parse_domain_xml(c.xml, c.gpu_id);
      EXPECT_EQ(flags.parsed, c.parsed) << c.xml << " / " << c.gpu_id;
      EXPECT_EQ(flags.gpu_attached, c.attached) << c.xml << " / " << c.gpu_id;
    }
  }

  TEST(DomainXml, TextPiecesOfTheList) {
    struct case_t {
      std::string xml;
      std::string target;
    } targets[] = {
      {"<disk type='file' device='cdrom'><target dev='sdb'/></disk><disk type='file' device='disk'>"
       "<source file='/a'/><target dev='sda' bus='sata'/></disk>",
       "sda"},
      {"<disk type='file' device='disk' snapshot='no'><target dev='hdc'/></disk>", "hdc"},
      {"<disk type='block' device='disk'><target dev='sdz'/></disk>", "vda"},
      {"<disk type='file' device='disk'></disk><target dev='late'/>", "vda"},
    };
    // The fallback vda appears when no file-backed disk names a target: the block disk is passed
    // over, and a target after the closing disk tag does not count for that disk.
    for (const auto &c : targets) {
      EXPECT_EQ(vm::system_disk_target(c.xml), c.target) << c.xml;
    }
    EXPECT_EQ(vm::vcpu_count("<vcpu placement='static'>4</vcpu>"), 4);
    EXPECT_EQ(vm::vcpu_count("<vcpu>many</vcpu>"), std::nullopt);
    // This element is never closed, so the console reader has to work on a fragment and cannot
    // demand well-formed XML.
    auto console = vm::vnc_console("<graphics type='vnc' port='5901' autoport='yes' listen='0.0.0.0'>");
    EXPECT_EQ(console.port, 5901);
    EXPECT_EQ(console.address, "0.0.0.0");
    EXPECT_EQ(vm::vnc_console("<graphics type='vnc' port='x'/>").port, std::nullopt);
    EXPECT_EQ(vm::vnc_console("<graphics type='spice' port='5901'/>").port, std::nullopt);
  }

  TEST(DomainXml, EditsBeforeAConsoleStart) {
    struct case_t {
      std::string xml;
      std::string stripped;
    } cases[] = {
      {"a<hostdev>1</hostdev>b<hostdev mode='x'>2</hostdev>c", "abc"},
      {"no devices", "no devices"},
      {"a<hostdev>1</hostdev>b<hostdev>unclosed", "ab<hostdev>unclosed"},
    };
    // An opening tag without its end stays in place with all that follows it, so broken input
    // never loses text: the third row drops the first hostdev and keeps the second.
    for (const auto &c : cases) {
      EXPECT_EQ(vm::without_hostdevs(c.xml), c.stripped) << c.xml;
    }
    EXPECT_EQ(vm::source_network("<interface><source network='it&apos;s'/></interface>"), "it's");
    EXPECT_EQ(vm::source_network("<interface type='user'/>"), "");
    // The cdrom comes first in the document, which shows that the device kind decides and not the
    // position.
    EXPECT_EQ(vm::first_disk_file(domain_with("<disk type='file' device='cdrom'><source file='/i.iso'/></disk>"
                                              "<disk type='file' device='disk'><source file='/d&amp;e.qcow2'/></disk>")),
              "/d&e.qcow2");
    EXPECT_EQ(vm::first_disk_file(domain_with("<disk type='file' device='cdrom'><source file='/i.iso'/></disk>")), "");
  }

  TEST(DomainXml, ValuesCannotEndAnAttributeOrAddElements) {
    EXPECT_EQ(vm::xml_escape("a&b<c>d'e\"f"), "a&amp;b&lt;c&gt;d&apos;e&quot;f");
    // The input already holds an entity. It escapes to "&amp;amp;" and must come back as "&amp;",
    // which works only if unescaping does not look at its own output again.
    EXPECT_EQ(vm::xml_unescape(vm::xml_escape("a&b<c>d'e\"f &amp;")), "a&b<c>d'e\"f &amp;");
    EXPECT_EQ(vm::snapshot_xml("it's & <x>", ""),
              "<domainsnapshot><name>it&apos;s &amp; &lt;x&gt;</name><description></description></domainsnapshot>");
    vm::VmSpec spec;
    spec.name = "n";
    // Pasted in raw, this name would close both the attribute and the element and then open a
    // hostdev.
    spec.network = "net'/><hostdev";
    spec.disk_path = "/d'.qcow2";
    auto xml = vm::build_domain_xml(spec, false);
    EXPECT_NE(xml.find("<source network='net&apos;/&gt;&lt;hostdev'/>"), std::string::npos);
    EXPECT_NE(xml.find("<source file='/d&apos;.qcow2'/>"), std::string::npos);
    EXPECT_EQ(vm::parse_domain_xml(xml, "").parsed, true);
    EXPECT_NE(vm::nat_network_xml("a&b", "br").find("<name>a&amp;b</name>"), std::string::npos);
  }

  TEST(DomainXml, LeadingIntegers) {
    struct case_t {
      std::string text;
      std::optional<std::int32_t> value;
    } cases[] = {
      {"42", 42}, {"  -1", -1}, {"+7x", 7}, {"x7", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    // Reading skips leading spaces, takes one sign and stops at the first other character, so
    // "+7x" gives 7. One above the 32-bit maximum gives no value instead of wrapping to a negative
    // number.
    for (const auto &c : cases) {
      EXPECT_EQ(vm::leading_integer(c.text), c.value) << c.text;
    }
  }

}  // namespace
