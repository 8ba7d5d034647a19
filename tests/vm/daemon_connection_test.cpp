// The manager's connection to a private libvirt daemon that restarts.

#include "support/log_capture.h"
#include "support/private_libvirtd.h"
#include "support/vm_environment.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

namespace {

  TEST(DaemonConnection, ARestartedDaemonGivesOneWarningAndAReconnection) {
    test_support::private_libvirtd daemon;
    config::vm = {};
    config::vm.vm_libvirt_uri = daemon.uri();
    test_support::temp_directory temp;
    config::vm.vm_state_dir = temp.path().string();
    log_capture log;
    vm::VmManager manager;
    ASSERT_EQ(manager.list_vms().size(), 1u) << manager.last_error_text();
    EXPECT_EQ(log.count("Info: Connected to libvirt\n"), 1);

    daemon.restart();
    // The connection learns of the restart on its own, or at the latest
    // from the first call that fails; either way it reconnects once.
    std::vector<vm::VmInfo> list;
    for (int attempt = 0; attempt < 3; ++attempt) {
      list = manager.list_vms();
      if (list.size() == 1 && list[0].state == vm::VmState::running) {
        break;
      }
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, vm::VmState::running);
    EXPECT_EQ(log.count("Warning: libvirt connection is stale (libvirtd restarted?); reconnecting\n"), 1);
    EXPECT_EQ(log.count("Info: Connected to libvirt\n"), 2);
  }

}  // namespace
