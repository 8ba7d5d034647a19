// The host program with VM hosting on, against a private libvirt daemon: it
// reports its VMs at start-up, writes the registry and keeps the ids over a
// restart.

#include "support/free_ports.h"
#include "startup/support/host_process.h"
#include "support/private_libvirtd.h"
#include "support/sysfs_fixture.h"
#include "support/vm_environment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <regex>

using namespace std::chrono_literals;

namespace {

  namespace fs = std::filesystem;

  // Generous: the suite runs in parallel under the sanitizers.
  constexpr auto start_timeout = 120s;

  std::map<std::string, int> reported_ids(const std::string &output) {
    std::map<std::string, int> ids;
    std::regex line {"Info:   VM id=(-?[0-9]+) name=([^\\n]*)\\n"};
    for (std::sregex_iterator match {output.begin(), output.end(), line}, end; match != end; ++match) {
      ids[(*match)[2]] = std::stoi((*match)[1]);
    }
    return ids;
  }

  TEST(HostVmStartUp, ReportsItsVmsAndKeepsTheirIdsOverARestart) {
    test_support::private_libvirtd daemon;
    // Holds the daemon's state between the two runs of the host.
    test_support::vm_environment environment {daemon.uri()};
    ASSERT_TRUE(environment.define("alpha"));
    ASSERT_TRUE(environment.define("beta"));

    test_support::temp_directory temp;
    auto root = test_support::prepare_host_root(temp);
    auto base = test_support::free_base_port();
    std::vector<std::string> arguments {"system_tray=false", "auth_method=pin", "port=" + std::to_string(base), "vm_enabled=true",
                                        "vm_libvirt_uri=" + daemon.uri(), "vm_state_dir=" + environment.state_dir().string(),
                                        "vm_image_dir=" + environment.image_dir().string(),
                                        "vm_iso_dir=" + (environment.image_dir() / "isos").string()};

    std::map<std::string, int> first;
    for (int run = 0; run < 2; ++run) {
      test_support::host_process host {root, {arguments, {}, -1}};
      ASSERT_TRUE(host.wait_for_output("Info: Starting main loop\n", start_timeout)) << host.output();
      auto output = host.output();
      EXPECT_NE(output.find("Info: VM subsystem initialized with 3 domain(s)\n"), std::string::npos) << output;
      auto ids = reported_ids(output);
      EXPECT_EQ(ids.size(), 3u) << output;
      for (const char *name : {"test", "alpha", "beta"}) {
        EXPECT_TRUE(ids.contains(name)) << name << "\n" << output;
      }
      host.send_signal(SIGTERM);
      auto status = host.wait_for_exit(start_timeout);
      ASSERT_TRUE(status) << host.output();
      EXPECT_EQ(status->code, 0);

      auto registry = nlohmann::json::parse(environment.registry_text());
      EXPECT_EQ(registry["next_id"], 3);
      for (const auto &[name, id] : ids) {
        EXPECT_EQ(registry["map"][std::to_string(id)], name);
      }
      if (run == 0) {
        first = ids;
      }
      else {
        EXPECT_EQ(ids, first);
      }
    }
  }

  TEST(HostVmStartUp, GpuOnVfioAtBootPausesLocalCapture) {
    test_support::private_libvirtd daemon;
    test_support::vm_environment environment {daemon.uri()};
    test_support::sysfs_fixture sysfs;
    sysfs.device("0000:03:00.0", "0x030000");
    sysfs.driver("0000:03:00.0", "../../../../bus/pci/drivers/vfio-pci");

    test_support::temp_directory temp;
    auto root = test_support::prepare_host_root(temp);
    auto base = test_support::free_base_port();
    std::vector<std::string> arguments {"system_tray=false", "auth_method=pin", "port=" + std::to_string(base), "vm_enabled=true",
                                        "vm_libvirt_uri=" + daemon.uri(), "vm_state_dir=" + environment.state_dir().string(),
                                        "vm_image_dir=" + environment.image_dir().string(),
                                        "vm_iso_dir=" + (environment.image_dir() / "isos").string(),
                                        "vm_system_root=" + sysfs.root().string(), "vm_gpu_pci_id=0000:03:00.0"};
    test_support::host_process host {root, {arguments, {}, -1}};
    ASSERT_TRUE(host.wait_for_output("Info: Starting main loop\n", start_timeout)) << host.output();
    auto output = host.output();
    EXPECT_NE(output.find("Info: GPU 0000:03:00.0 on vfio-pci (passthrough)\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Info: All VM registrations marked stale for re-validation\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Info: Local capture discovery paused while the GPU is reserved for VM use or recovery\n"),
              std::string::npos)
      << output;
    host.send_signal(SIGTERM);
    ASSERT_TRUE(host.wait_for_exit(start_timeout)) << host.output();
  }

}  // namespace
