// The VM manager over libvirt's test driver: start-up, the registry file and
// its stable ids, the VM list and the power state, and the connection.

#include "support/log_capture.h"
#include "support/vm_environment.h"
#include "vm/domain_xml.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace {

  namespace fs = std::filesystem;

  const vm::VmInfo *find_vm(const std::vector<vm::VmInfo> &list, const std::string &name) {
    for (const auto &info : list) {
      if (info.spec.name == name) {
        return &info;
      }
    }
    return nullptr;
  }

  void write_registry(const test_support::vm_environment &environment, const std::string &text) {
    fs::create_directories(environment.state_dir());
    std::ofstream {environment.registry_file(), std::ios::binary} << text;
  }

  TEST(VmManagerStartUp, InitAndReport) {
    test_support::vm_environment environment;
    config::vm.vm_gpu_pci_id = "0000:03:00.0";
    config::vm.vm_gpu_audio_pci_id = "0000:03:00.1";
    log_capture log;
    vm::VmManager manager;
    EXPECT_FALSE(manager.report_startup_state());
    auto database = environment.temp() / "config" / "sub" / "vm_state.json";
    ASSERT_TRUE(manager.init(database.string()));
    EXPECT_TRUE(fs::is_directory(database.parent_path()));
    EXPECT_TRUE(log.contains("Info: No existing VM state database, starting fresh: " + database.string()));
    EXPECT_TRUE(log.contains("Info: GPU PCI: 0000:03:00.0 Audio PCI: 0000:03:00.1"));
    ASSERT_TRUE(manager.report_startup_state());
    EXPECT_TRUE(log.contains("Info: VM subsystem initialized with 1 domain(s)\n"));
    EXPECT_TRUE(log.contains("Info:   VM id=0 name=test\n"));
    EXPECT_EQ(manager.gpu_state(), vm::GpuState::bare_metal_ready);

    vm::VmManager second;
    std::ofstream {database};
    ASSERT_TRUE(second.init(database.string()));
    EXPECT_TRUE(log.contains("Info: VM state database loaded: " + database.string()));
  }

  TEST(VmManagerStartUp, WithoutAConfiguredGpuItLooksForOne) {
    test_support::vm_environment environment;
    log_capture log;
    vm::VmManager manager;
    ASSERT_TRUE(manager.init((environment.temp() / "vm_state.json").string()));
    EXPECT_TRUE(log.contains("Info: No GPU PCI ID configured, auto-detecting...\n"));
    EXPECT_TRUE(log.contains("Warning: No AMD GPU detected for passthrough\n"));
    EXPECT_TRUE(config::vm.vm_gpu_pci_id.empty());
  }

  TEST(VmManagerStartUp, AnUncreatableDatabaseDirectoryLeavesItUninitialised) {
    test_support::vm_environment environment;
    auto blocker = environment.temp() / "file";
    std::ofstream {blocker} << "x";
    log_capture log;
    vm::VmManager manager;
    EXPECT_FALSE(manager.init((blocker / "sub" / "vm_state.json").string()));
    EXPECT_TRUE(log.contains("Error: Cannot create VM DB directory: "));
    EXPECT_FALSE(manager.report_startup_state());
    EXPECT_FALSE(log.contains("VM subsystem initialized"));
  }

  TEST(VmRegistry, FirstDomainGetsIdZeroAndTheFileIsWritten) {
    test_support::vm_environment environment;
    environment.clear_defaults();
    vm::VmManager manager;
    EXPECT_TRUE(manager.list_vms().empty());
    EXPECT_EQ(manager.next_id, 0);
    EXPECT_FALSE(fs::exists(environment.registry_file()));

    ASSERT_TRUE(environment.define("alpha"));
    auto list = manager.list_vms();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].vm_id, 0);
    EXPECT_EQ(environment.registry_text(), "{\n  \"map\": {\n    \"0\": \"alpha\"\n  },\n  \"next_id\": 1\n}");
  }

  TEST(VmRegistry, KnownDomainsKeepTheirIdsAndNewOnesGetTheNext) {
    test_support::vm_environment environment;
    ASSERT_TRUE(environment.define("alpha"));
    write_registry(environment, R"({"map": {"7": "alpha", "12": 5}, "next_id": 3})");
    vm::VmManager manager;
    auto list = manager.list_vms();
    ASSERT_NE(find_vm(list, "alpha"), nullptr);
    EXPECT_EQ(find_vm(list, "alpha")->vm_id, 7);
    // The running default domain, unknown to the file, comes after 7.
    ASSERT_NE(find_vm(list, "test"), nullptr);
    EXPECT_EQ(find_vm(list, "test")->vm_id, 8);

    ASSERT_TRUE(environment.define("by-hand"));
    list = manager.list_vms();
    ASSERT_NE(find_vm(list, "by-hand"), nullptr);
    EXPECT_EQ(find_vm(list, "by-hand")->vm_id, 9);
    EXPECT_EQ(environment.registry_text(),
              "{\n  \"map\": {\n    \"7\": \"alpha\",\n    \"8\": \"test\",\n    \"9\": \"by-hand\"\n  },\n  \"next_id\": 10\n}");

    // A restarted host reads the same ids back.
    vm::VmManager restarted;
    auto again = restarted.list_vms();
    for (const auto &info : list) {
      ASSERT_NE(find_vm(again, info.spec.name), nullptr) << info.spec.name;
      EXPECT_EQ(find_vm(again, info.spec.name)->vm_id, info.vm_id);
    }
  }

  // A registry file that is there but cannot be read keeps its bytes: no
  // listing, creation or deletion writes over it, and each names it.
  TEST(VmRegistry, AFileThatCannotBeReadIsNeverWrittenOver) {
    const struct {
      const char *name;
      std::string text;  // empty: a directory in its place
      const char *reason;
    } cases[] {
      {"not json", "not json at all", "syntax error while parsing value"},
      {"text after its end", R"({"map": {"5": "test"}, "next_id": 12} })", "expected end of input"},
      {"a name that is not UTF-8", "{\"map\": {\"5\": \"t\xe9st\"}}", "ill-formed UTF-8 byte"},
      {"a map that is no object", R"({"map": "test", "next_id": 12})", "map member \"\" is no VM id"},
      {"a directory", "", "not a regular file"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::vm_environment environment;
      if (c.text.empty()) {
        fs::create_directories(environment.registry_file());
      }
      else {
        write_registry(environment, c.text);
      }
      const auto told = "Couldn't read " + environment.registry_file().string() + ": ";
      log_capture log;
      vm::VmManager manager;
      ASSERT_TRUE(manager.init((environment.temp() / "vm_state.json").string()));
      ASSERT_TRUE(manager.report_startup_state());
      EXPECT_EQ(log.count("Error: " + told), 1);
      EXPECT_TRUE(log.contains(c.reason)) << log.text();
      EXPECT_FALSE(log.contains("VM subsystem initialized"));

      EXPECT_TRUE(manager.list_vms().empty());
      EXPECT_EQ(manager.last_error_text().rfind(told, 0), 0u);
      EXPECT_EQ(manager.create_vm(environment.spec("alpha")), -1);
      EXPECT_EQ(manager.last_error_text().rfind(told, 0), 0u);
      EXPECT_FALSE(manager.delete_vm(5, false));
      EXPECT_FALSE(manager.start_vm(5, false, ""));
      EXPECT_EQ(manager.last_error_text().rfind(told, 0), 0u);
      EXPECT_TRUE(environment.active("test")) << "the owner's VM is untouched";
      if (c.text.empty()) {
        EXPECT_TRUE(fs::is_empty(environment.registry_file()));
      }
      else {
        EXPECT_EQ(environment.registry_text(), c.text);
      }
    }
  }

  TEST(VmRegistry, AFifoInItsPlaceIsNotWaitedFor) {
    test_support::vm_environment environment;
    fs::create_directories(environment.state_dir());
    ASSERT_EQ(::mkfifo(environment.registry_file().c_str(), 0600), 0);
    vm::VmManager manager;
    EXPECT_TRUE(manager.list_vms().empty());
    EXPECT_EQ(manager.last_error_text(), "Couldn't read " + environment.registry_file().string() +
                                            ": not a regular file; VM hosting stays off until the file is mended and the host restarted");
    EXPECT_TRUE(fs::is_fifo(environment.registry_file()));
  }

  TEST(VmList, FieldsFromLibvirtAndTheMissingDomain) {
    test_support::vm_environment environment;
    ASSERT_TRUE(environment.define("console",
                                   "<disk type='file' device='disk'><source file='/images/c.qcow2'/><target dev='sda' bus='sata'/></disk>"
                                   "<graphics type='vnc' port='5905' autoport='no' listen='0.0.0.0'/>"));
    ASSERT_TRUE(environment.define("gone"));
    // Clear of libvirt ID 1, which the running default domain has.
    write_registry(environment, R"({"map": {"5": "gone"}, "next_id": 6})");
    vm::VmManager manager;
    auto list = manager.list_vms();
    auto console = find_vm(list, "console");
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->state, vm::VmState::stopped);
    EXPECT_EQ(console->spec.cpu_cores, 1);
    EXPECT_EQ(console->spec.ram_mb, 64);
    EXPECT_EQ(console->spec.uuid, environment.uuid_of("console"));
    EXPECT_EQ(console->vnc_port, 5905);
    EXPECT_EQ(console->vnc_address, "0.0.0.0");
    EXPECT_FALSE(console->has_baseline);
    auto running = find_vm(list, "test");
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->state, vm::VmState::running);
    EXPECT_EQ(running->vnc_port, -1);

    auto gone_id = find_vm(list, "gone")->vm_id;
    EXPECT_EQ(gone_id, 5);
    environment.remove("gone");
    list = manager.list_vms();
    auto gone = find_vm(list, "gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->vm_id, gone_id);
    EXPECT_EQ(gone->state, vm::VmState::error);
    EXPECT_EQ(gone->vnc_port, -1);
    EXPECT_EQ(gone->vnc_address, "127.0.0.1");
    EXPECT_TRUE(gone->spec.uuid.empty());
    EXPECT_EQ(manager.vm_state(gone_id), vm::VmState::stopped);
  }

  TEST(VmList, PausedIsAnErrorInTheListAndRunningForTheState) {
    test_support::vm_environment environment;
    vm::VmManager manager;
    auto list = manager.list_vms();
    auto id = find_vm(list, "test")->vm_id;
    EXPECT_EQ(manager.vm_state(id), vm::VmState::running);
    virDomainPtr domain = virDomainLookupByName(environment.side(), "test");
    ASSERT_EQ(virDomainSuspend(domain), 0);
    virDomainFree(domain);
    EXPECT_EQ(find_vm(manager.list_vms(), "test")->state, vm::VmState::error);
    EXPECT_EQ(manager.vm_state(id), vm::VmState::running);
  }

  TEST(VmList, StateWithoutAConnectionIsAnError) {
    test_support::vm_environment environment;
    vm::VmManager manager;
    // vm_state never connects by itself.
    EXPECT_EQ(manager.vm_state(0), vm::VmState::error);
  }

  TEST(VmConnection, FailureNamesTheConfiguredUri) {
    test_support::vm_environment environment;
    auto socket = (environment.temp() / "no-daemon.sock").string();
    config::vm.vm_libvirt_uri = "test+unix:///default?socket=" + socket;
    log_capture log;
    vm::VmManager manager;
    EXPECT_TRUE(manager.list_vms().empty());
    EXPECT_EQ(manager.last_error_text(), "Failed to connect to libvirt (test+unix:///default?socket=" + socket + ")");
    EXPECT_TRUE(log.contains("Error: Failed to connect to libvirt (test+unix:///default?socket=" + socket + ")\n"));
  }

}  // namespace
