// Networks of created and started VMs on libvirt's test driver, and the
// host-device cut before a console-mode start. Every network the manager
// defines uses 192.168.122.0/24, so a VM must land on one that exists.

#include "support/log_capture.h"
#include "support/vm_environment.h"
#include "vm/domain_xml.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

namespace {

  struct network_state {
    bool exists = false;
    bool active = false;
    bool autostart = false;
    std::string bridge;
  };

  network_state network(virConnectPtr connection, const std::string &name) {
    network_state state;
    virNetworkPtr found = virNetworkLookupByName(connection, name.c_str());
    if (!found) {
      return state;
    }
    state.exists = true;
    state.active = virNetworkIsActive(found) == 1;
    int autostart = 0;
    state.autostart = virNetworkGetAutostart(found, &autostart) == 0 && autostart == 1;
    if (char *bridge = virNetworkGetBridgeName(found)) {
      state.bridge = bridge;
      std::free(bridge);
    }
    virNetworkFree(found);
    return state;
  }

  void remove_network(virConnectPtr connection, const std::string &name) {
    if (virNetworkPtr found = virNetworkLookupByName(connection, name.c_str())) {
      virNetworkDestroy(found);
      virNetworkUndefine(found);
      virNetworkFree(found);
    }
  }

  void define_network(virConnectPtr connection, const std::string &name, bool start) {
    virNetworkPtr made = virNetworkDefineXML(connection, vm::nat_network_xml(name, name).c_str());
    ASSERT_NE(made, nullptr);
    if (start) {
      virNetworkCreate(made);
    }
    virNetworkFree(made);
  }

  std::string interface_network(test_support::vm_environment &environment, const std::string &domain) {
    auto xml = environment.inactive_xml(domain);
    return xml ? vm::source_network(*xml) : std::string {"<no domain>"};
  }

  class VmNetworks: public ::testing::Test {
  protected:
    std::int32_t create(const std::string &name, const std::string &network) {
      auto spec = environment_.spec(name);
      spec.network = network;
      return manager_.create_vm(spec);
    }

    std::int32_t id_of(const std::string &name) {
      for (const auto &info : manager_.list_vms()) {
        if (info.spec.name == name) {
          return info.vm_id;
        }
      }
      return -1;
    }

    test_support::vm_environment environment_;
    vm::VmManager manager_;
  };

  TEST_F(VmNetworks, CreationFallsBackToDefault) {
    ASSERT_GE(create("on-default", "missing"), 0) << manager_.last_error_text();
    EXPECT_EQ(interface_network(environment_, "on-default"), "default");
  }

  TEST_F(VmNetworks, CreationWithoutDefaultNamesTheFallbackItGot) {
    remove_network(environment_.side(), "default");
    log_capture log;
    ASSERT_GE(create("fallback", "missing"), 0) << manager_.last_error_text();
    EXPECT_TRUE(log.contains("Info: ensure_vm_network: defined fallback NAT network 'virbr0'\n"));
    EXPECT_EQ(interface_network(environment_, "fallback"), "virbr0");
    auto fallback = network(environment_.side(), "virbr0");
    EXPECT_TRUE(fallback.active);
    EXPECT_TRUE(fallback.autostart);
    EXPECT_EQ(fallback.bridge, "virbr0");
    EXPECT_FALSE(network(environment_.side(), "missing").exists);

    // The fallback is found again rather than defined a second time.
    ASSERT_GE(create("second", "also-missing"), 0) << manager_.last_error_text();
    EXPECT_EQ(interface_network(environment_, "second"), "virbr0");
    EXPECT_EQ(log.count("defined fallback NAT network"), 1);
  }

  TEST_F(VmNetworks, ConsoleStartStartsAnInactiveNetwork) {
    define_network(environment_.side(), "lab", false);
    ASSERT_GE(create("on-lab", "lab"), 0);
    // Creation started it; stop it again behind the manager's back.
    virNetworkPtr lab = virNetworkLookupByName(environment_.side(), "lab");
    virNetworkDestroy(lab);
    virNetworkSetAutostart(lab, 0);
    virNetworkFree(lab);
    ASSERT_TRUE(manager_.start_vm(id_of("on-lab"), false, "")) << manager_.last_error_text();
    auto state = network(environment_.side(), "lab");
    EXPECT_TRUE(state.active);
    EXPECT_TRUE(state.autostart);
    EXPECT_TRUE(environment_.active("on-lab"));
  }

  TEST_F(VmNetworks, AVanishedNetworkIsReplacedByDefault) {
    define_network(environment_.side(), "lab", true);
    ASSERT_GE(create("moved", "lab"), 0);
    remove_network(environment_.side(), "lab");
    log_capture log;
    ASSERT_TRUE(manager_.start_vm(id_of("moved"), false, "")) << manager_.last_error_text();
    EXPECT_EQ(interface_network(environment_, "moved"), "default");
    EXPECT_TRUE(log.contains("Info: ensure_domain_network: repointed moved from missing network 'lab' to 'default'\n"));
    EXPECT_FALSE(network(environment_.side(), "lab").exists);
  }

  TEST_F(VmNetworks, AVanishedNetworkWithoutDefaultMovesToTheFallbackBeforeAnyIsDefined) {
    define_network(environment_.side(), "lab", true);
    ASSERT_GE(create("stranded", "lab"), 0);
    remove_network(environment_.side(), "lab");
    remove_network(environment_.side(), "default");
    ASSERT_TRUE(manager_.start_vm(id_of("stranded"), false, "")) << manager_.last_error_text();
    EXPECT_EQ(interface_network(environment_, "stranded"), "virbr0");
    EXPECT_TRUE(network(environment_.side(), "virbr0").active);
    // No second network on the same subnet under the vanished name.
    EXPECT_FALSE(network(environment_.side(), "lab").exists);
  }

  TEST_F(VmNetworks, AVanishedDefaultIsDefinedAgainOnItsBridge) {
    ASSERT_GE(create("on-default", "default"), 0);
    remove_network(environment_.side(), "default");
    ASSERT_TRUE(manager_.start_vm(id_of("on-default"), false, "")) << manager_.last_error_text();
    EXPECT_EQ(interface_network(environment_, "on-default"), "default");
    auto state = network(environment_.side(), "default");
    EXPECT_TRUE(state.active);
    EXPECT_EQ(state.bridge, "virbr0");
  }

  TEST_F(VmNetworks, ConsoleStartCutsEveryHostDevice) {
    const std::string hostdev = "<hostdev mode='subsystem' type='pci' managed='yes'><source><address domain='0x0000' "
                                "bus='0x03' slot='0x00' function='0x%'/></source></hostdev>";
    auto with = [&](char function) {
      auto text = hostdev;
      text[text.find('%')] = function;
      return text;
    };
    ASSERT_TRUE(environment_.define("passed", "<interface type='network'><source network='default'/></interface>" + with('0') +
                                                with('1')));
    ASSERT_TRUE(environment_.define("bare", "<interface type='network'><source network='default'/></interface>"));
    log_capture log;
    ASSERT_TRUE(manager_.start_vm(id_of("passed"), false, "")) << manager_.last_error_text();
    EXPECT_EQ(environment_.inactive_xml("passed")->find("<hostdev"), std::string::npos);
    EXPECT_TRUE(log.contains("Info: detach_gpu_hostdev: removed GPU hostdev from passed\n"));
    ASSERT_TRUE(manager_.start_vm(id_of("bare"), false, "")) << manager_.last_error_text();
    EXPECT_EQ(log.count("detach_gpu_hostdev"), 1);
    EXPECT_TRUE(log.contains("Info: Starting VM bare in console mode (no GPU passthrough)\n"));
  }

}  // namespace
