// The real host finding a real guest copy of itself by discovery, both in a
// network namespace of this test's own where the test driver's lease
// address 192.168.122.3 lives on the loopback device. The guest runs with
// its default ports, which nothing outside the namespace can see.

#include "startup/support/free_ports.h"
#include "startup/support/host_process.h"
#include "support/private_libvirtd.h"
#include "support/vm_environment.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <cstdlib>

using namespace std::chrono_literals;

namespace {

  // Generous: the suite runs in parallel under the sanitizers.
  constexpr auto start_timeout = 120s;

  std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

  TEST(HostGuestDiscovery, TheHostFindsItsGuestAtTheLeaseAddress) {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("/usr/sbin/ip link set lo up") != 0 ||
        std::system("/usr/sbin/ip addr add 192.168.122.3/32 dev lo") != 0) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    test_support::private_libvirtd daemon;
    test_support::vm_environment environment {daemon.uri()};

    test_support::temp_directory guest_temp;
    test_support::host_process guest {test_support::prepare_host_root(guest_temp),
                                      {{"system_tray=false", "auth_method=pin", "vm_enabled=false"},
                                       {{"VELTRANE_VM_GUEST", "1"}},
                                       -1}};
    ASSERT_TRUE(guest.wait_for_output("Info: Starting main loop\n", start_timeout)) << guest.output();

    test_support::temp_directory host_temp;
    auto base = test_support::free_base_port();
    test_support::host_process host {
      test_support::prepare_host_root(host_temp),
      {{"system_tray=false", "auth_method=pin", "port=" + std::to_string(base), "vm_enabled=true",
        "vm_libvirt_uri=" + daemon.uri(), "vm_state_dir=" + environment.state_dir().string(),
        "vm_image_dir=" + environment.image_dir().string(), "vm_iso_dir=" + (environment.image_dir() / "isos").string()},
       {},
       -1}};
    // The second maintenance round, 10 s after start, is the first to probe.
    const std::string found = "Info: Guest discovery: VM 0 (test) responding\n";
    ASSERT_TRUE(host.wait_for_output(found, start_timeout)) << host.output() << "\nguest:\n" << guest.output();
    EXPECT_TRUE(host.wait_for_output("Warning: Guest discovery: proxy startup needs retry for VM 0\n", start_timeout));
    EXPECT_EQ(occurrences(host.output(), found), 1u);

    host.send_signal(SIGTERM);
    guest.send_signal(SIGTERM);
    EXPECT_TRUE(host.wait_for_exit(start_timeout));
    EXPECT_TRUE(guest.wait_for_exit(start_timeout));
  }

}  // namespace
