// Creating VMs on libvirt's test driver: the request checks, the domain that
// libvirt stores from the template, and the registry that must hold the new
// id before creation succeeds.

#include "support/log_capture.h"
#include "support/vm_environment.h"
#include "vm/domain_xml.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sys/mount.h>

#include <fstream>
#include <sstream>

namespace {

  namespace fs = std::filesystem;
  namespace pt = boost::property_tree;

  pt::ptree parsed(const std::string &xml) {
    std::istringstream in {xml};
    pt::ptree tree;
    pt::read_xml(in, tree);
    return tree;
  }

  std::vector<std::string> boot_order(const pt::ptree &domain) {
    std::vector<std::string> order;
    for (const auto &[name, child] : domain.get_child("domain.os")) {
      if (name == "boot") {
        order.push_back(child.get<std::string>("<xmlattr>.dev"));
      }
    }
    return order;
  }

  std::vector<std::string> disk_sources(const pt::ptree &domain, const std::string &device) {
    std::vector<std::string> files;
    for (const auto &[name, child] : domain.get_child("domain.devices")) {
      if (name == "disk" && child.get<std::string>("<xmlattr>.device") == device) {
        files.push_back(child.get<std::string>("source.<xmlattr>.file"));
      }
    }
    return files;
  }

  TEST(VmValidation, NameRules) {
    test_support::vm_environment environment;
    vm::VmManager manager;
    const std::string pattern_text =
      "Name may contain only letters, digits, dots, hyphens and underscores, and must start with a letter or digit";
    struct case_t {
      std::string name;
      std::string answer;
    } cases[] = {
      {"", "VM name is required"},
      {".hidden", pattern_text},
      {"-dash", pattern_text},
      {"_under", pattern_text},
      {"two words", pattern_text},
      {"caf\xc3\xa9", pattern_text},
      {"it's", pattern_text},
      {"win11", ""},
      {"7.a_b-c", ""},
      {"test", "A VM named 'test' already exists"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(manager.validate_new_vm(c.name, 0), c.answer) << c.name;
    }
  }

  TEST(VmValidation, SizesBelowTheLeastAreRefused) {
    test_support::vm_environment environment;
    vm::VmManager manager;
    auto base = environment.spec("sized");
    struct case_t {
      std::int32_t cpu_cores, ram_mb, disk_size_gb;
      std::string answer;
    } cases[] = {
      {0, 2048, 0, "A VM needs at least 1 CPU core"},
      {-3, 2048, 0, "A VM needs at least 1 CPU core"},
      {2, 0, 0, "A VM needs at least 1 MiB of memory"},
      {2, 2048, -1, "Disk size must not be negative"},
      {1, 1, 0, ""},
    };
    for (const auto &c : cases) {
      auto spec = base;
      spec.cpu_cores = c.cpu_cores;
      spec.ram_mb = c.ram_mb;
      spec.disk_size_gb = c.disk_size_gb;
      EXPECT_EQ(manager.validate_new_vm(spec), c.answer) << c.cpu_cores << " " << c.ram_mb << " " << c.disk_size_gb;
    }
    EXPECT_EQ(manager.validate_new_vm("sized", -5), "Disk size must not be negative");
    auto refused = base;
    refused.cpu_cores = 0;
    log_capture log;
    EXPECT_EQ(manager.create_vm(refused), -1);
    EXPECT_EQ(manager.last_error_text(), "A VM needs at least 1 CPU core");
    EXPECT_TRUE(log.contains("Error: VM create validation failed: A VM needs at least 1 CPU core\n"));
    EXPECT_FALSE(environment.inactive_xml("sized"));
  }

  TEST(VmValidation, KnownNamesInTheRegistryOrInLibvirt) {
    test_support::vm_environment environment;
    vm::VmManager manager;
    ASSERT_TRUE(environment.define("ghost"));
    manager.list_vms();
    environment.remove("ghost");
    EXPECT_EQ(manager.validate_new_vm("ghost", 0), "A VM named 'ghost' already exists");
    ASSERT_TRUE(environment.define("only-libvirt"));
    EXPECT_EQ(manager.validate_new_vm("only-libvirt", 0), "A VM named 'only-libvirt' already exists");
  }

  TEST(VmValidation, FreeSpaceOfAOneGibibyteImageDirectory) {
    test_support::vm_environment environment;
    auto mount_point = environment.temp() / "tmpfs";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1g") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    config::vm.vm_image_dir = mount_point.string();
    vm::VmManager manager;
    EXPECT_EQ(manager.validate_new_vm("fits", 1), "");
    EXPECT_EQ(manager.validate_new_vm("fits", 0), "");
    EXPECT_EQ(manager.validate_new_vm("too-big", 2), "Not enough free disk space for a 2 GB disk");
    ::umount2(mount_point.c_str(), MNT_DETACH);
  }

  TEST(VmCreation, TheStoredDomainFollowsTheTemplate) {
    test_support::vm_environment environment;
    log_capture log;
    vm::VmManager manager;
    auto with_iso = environment.spec("installer");
    with_iso.iso_path = "/isos/it's & <more>.iso";
    with_iso.secure_boot = false;
    auto id = manager.create_vm(with_iso);
    ASSERT_EQ(id, 0) << manager.last_error_text();
    EXPECT_TRUE(log.contains("Info: Domain installer mapped to VM ID 0\n"));
    EXPECT_TRUE(log.contains("Info: Domain installer defined successfully\n"));
    auto xml = environment.inactive_xml("installer");
    ASSERT_TRUE(xml);
    auto domain = parsed(*xml);
    EXPECT_EQ(boot_order(domain), (std::vector<std::string> {"cdrom", "hd"}));
    EXPECT_EQ(disk_sources(domain, "cdrom"), (std::vector<std::string> {"/isos/it's & <more>.iso"}));
    EXPECT_EQ(disk_sources(domain, "disk"), (std::vector<std::string> {with_iso.disk_path}));
    EXPECT_TRUE(domain.get_child_optional("domain.os.firmware"));
    EXPECT_EQ(domain.get<std::string>("domain.vcpu"), "2");
    EXPECT_EQ(domain.get<std::string>("domain.devices.interface.source.<xmlattr>.network"), "default");

    auto plain = environment.spec("plain");
    ASSERT_EQ(manager.create_vm(plain), 1) << manager.last_error_text();
    auto plain_domain = parsed(*environment.inactive_xml("plain"));
    EXPECT_EQ(boot_order(plain_domain), (std::vector<std::string> {"hd"}));
    EXPECT_TRUE(disk_sources(plain_domain, "cdrom").empty());
    EXPECT_FALSE(plain_domain.get_child_optional("domain.os.firmware"));
    EXPECT_EQ(environment.registry_text(),
              "{\n  \"map\": {\n    \"0\": \"installer\",\n    \"1\": \"plain\"\n  },\n  \"next_id\": 2\n}");
  }

  TEST(VmCreation, TemplateRequiresTopoextOnlyOnAnAmdHost) {
    struct case_t {
      std::string cpuinfo;
      bool amd;
    } cases[] = {
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\n", true},
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nvendor_id\t: AuthenticAMD\n", false},
      {"vendor_id AuthenticAMD\n", true},
      {"short\nAuthenticAMD\n", false},
      {"", false},
    };
    for (const auto &c : cases) {
      std::istringstream in {c.cpuinfo};
      EXPECT_EQ(vm::cpuinfo_names_amd(in), c.amd) << c.cpuinfo;
    }
    vm::VmSpec spec;
    spec.name = "cpu";
    spec.cpu_cores = 6;
    for (bool amd : {true, false}) {
      auto cpu = parsed(vm::build_domain_xml(spec, amd)).get_child("domain.cpu");
      EXPECT_EQ(cpu.get<std::string>("topology.<xmlattr>.cores"), "6");
      EXPECT_EQ(cpu.count("feature"), amd ? 1u : 0u);
      if (amd) {
        EXPECT_EQ(cpu.get<std::string>("feature.<xmlattr>.name"), "topoext");
        EXPECT_EQ(cpu.get<std::string>("feature.<xmlattr>.policy"), "require");
      }
    }
  }

  TEST(VmCreation, AnUnwritableStateDirectoryUndoesTheCreation) {
    test_support::vm_environment environment;
    auto blocker = environment.temp() / "blocker";
    std::ofstream {blocker} << "x";
    config::vm.vm_state_dir = (blocker / "state").string();
    log_capture log;
    vm::VmManager manager;
    EXPECT_EQ(manager.create_vm(environment.spec("unsaved")), -1);
    auto expected = "Failed to persist VM registry to " + (blocker / "state" / "vm_ids.json").string() +
                    " (check that directory permissions allow the Veltrane user to write)";
    EXPECT_EQ(manager.last_error_text(), expected);
    EXPECT_TRUE(log.contains("Error: Cannot create " + (blocker / "state").string() + ": "));
    EXPECT_TRUE(log.contains("Error: " + expected + "\n"));
    EXPECT_FALSE(environment.inactive_xml("unsaved"));

    config::vm.vm_state_dir = environment.state_dir().string();
    EXPECT_EQ(manager.create_vm(environment.spec("saved")), 0) << manager.last_error_text();
  }

  TEST(VmCreation, WithoutLibvirtNothingIsCreated) {
    test_support::vm_environment environment;
    config::vm.vm_libvirt_uri = "test+unix:///default?socket=" + (environment.temp() / "none.sock").string();
    vm::VmManager manager;
    EXPECT_EQ(manager.create_vm(environment.spec("offline")), -1);
    EXPECT_EQ(manager.last_error_text(), "Failed to connect to libvirt (" + config::vm.vm_libvirt_uri + ")");
  }

}  // namespace
