// The real host finding a real guest copy of itself by discovery, both in a
// network namespace of this test's own where the test driver's lease
// address 192.168.122.3 lives on the loopback device. The guest runs with
// its default ports, which nothing outside the namespace can see; the host's
// guest proxy relays to them.

#include "support/free_ports.h"
#include "startup/support/host_process.h"
#include "support/private_libvirtd.h"
#include "support/vm_environment.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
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

  std::string http_get(int port, const std::string &path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      timeval timeout {30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(fd);
    return reply;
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
    ASSERT_TRUE(host.wait_for_output("Info: Guest proxy ready: VM 0 session 1 -> 192.168.122.3:47984\n", start_timeout))
      << host.output();
    EXPECT_EQ(occurrences(host.output(), found), 1u);

    // The proxy's pairing HTTP port, 48100 + 5 for VM 0, reaches the guest.
    EXPECT_NE(http_get(48105, "/serverinfo").find("HTTP/1.1 200"), std::string::npos);
    // A host fronting a guest advertises what the guest can stream.
    EXPECT_NE(http_get(base, "/serverinfo").find("<MaxLumaPixelsHEVC>70778880</MaxLumaPixelsHEVC>"), std::string::npos);

    host.send_signal(SIGTERM);
    guest.send_signal(SIGTERM);
    EXPECT_TRUE(host.wait_for_exit(start_timeout));
    EXPECT_TRUE(guest.wait_for_exit(start_timeout));
  }

}  // namespace
