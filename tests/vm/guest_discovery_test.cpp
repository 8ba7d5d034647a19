// Guest discovery against a private libvirt daemon through the real virsh
// (behind a wrapper that notes its runs and can hold a probe), in a network
// namespace of the test's own: the test driver leases 192.168.122.3 to its
// domains, which here exists only on the namespace's loopback device, where
// a Python TLS server plays the guest.

#include "support/empty_guest_registry.h"
#include "support/log_capture.h"
#include "support/private_libvirtd.h"
#include "support/tls_answer_server.h"
#include "support/virsh_wrapper.h"
#include "support/vm_environment.h"
#include "vm/guest_registry.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <functional>
#include <set>

namespace {

  using namespace std::chrono;
  using vm::GuestStatus;

  constexpr const char *lease_address = "192.168.122.3";

  std::string serverinfo() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"200\"><hostname>guest</hostname>"
           "<uniqueid>0123456789ABCDEF</uniqueid><appversion>7.1.431.-1</appversion></root>";
  }

  // Only this test process (and what it starts afterwards) sees the new
  // namespace; the libvirt daemon is reached through a socket file.
  bool enter_private_network(bool with_lease_address) {
    if (::unshare(CLONE_NEWNET) != 0) {
      return false;
    }
    if (std::system("/usr/sbin/ip link set lo up") != 0) {
      return false;
    }
    return !with_lease_address || std::system((std::string {"/usr/sbin/ip addr add "} + lease_address + "/32 dev lo").c_str()) == 0;
  }

  class GuestDiscovery: public ::testing::Test {
  protected:
    void SetUp() override { test_support::empty_guest_registry(); }

    void start_manager() {
      manager_.init((environment_.temp() / "vm_state.json").string());
      manager_.list_vms();
    }

    std::string virsh_calls() const { return virsh_.text(); }

    std::int32_t id_of(const std::string &name) {
      std::lock_guard lock {manager_.mutex};
      for (const auto &[id, domain] : manager_.domains) {
        if (domain == name) {
          return id;
        }
      }
      return -1;
    }

    std::set<std::int32_t> statuses_known() {
      std::lock_guard lock {manager_.mutex};
      std::set<std::int32_t> ids;
      for (const auto &[id, status] : manager_.guest_statuses) {
        ids.insert(id);
      }
      return ids;
    }

    void cycle() { manager_.probe_and_register_running_vms({}); }

    // A cycle that finds a guest answering at the lease address, with
    // `change` made while its first probe is held.
    void cycle_with_a_change_during_the_probe(const std::function<void()> &change) {
      test_support::tls_answer_server guest {lease_address, 47984};
      guest.answer("200 OK", serverinfo());
      virsh_.change_during_probe([&] { cycle(); }, change);
    }

    // A registration the guest agent sent itself, at an address discovery
    // does not find.
    void agent_registered(std::int32_t id, const std::string &token) {
      vm::GuestRegistration agent;
      agent.vm_id = id;
      agent.vm_name = "test";
      agent.internal_ip = "10.0.0.7";
      agent.token = token;
      agent.domain_uuid = *environment_.uuid_of("test");
      std::lock_guard lock {manager_.guest_mutex};
      registry_.register_guest(agent, steady_clock::now());
    }

    test_support::private_libvirtd daemon_;
    test_support::vm_environment environment_ {daemon_.uri()};
    test_support::virsh_wrapper virsh_ {environment_.temp().path()};
    vm::VmManager manager_;
    vm::GuestRegistry &registry_ = vm::GuestRegistry::instance();
  };

  TEST_F(GuestDiscovery, FindsTheGuestAtItsLeaseAddress) {
    if (!enter_private_network(true)) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    test_support::tls_answer_server guest {lease_address, 47984};
    ASSERT_EQ(guest.port(), 47984);
    guest.answer("200 OK", serverinfo());
    start_manager();
    auto id = id_of("test");

    log_capture log;
    cycle();
    auto line = "Info: Guest discovery: VM " + std::to_string(id) + " (test) responding\n";
    EXPECT_TRUE(log.contains(line));
    EXPECT_TRUE(log.contains("Warning: Guest discovery: proxy startup needs retry for VM " + std::to_string(id) + "\n"));
    auto entry = registry_.find(id, steady_clock::now());
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->discovered);
    EXPECT_EQ(entry->internal_ip, lease_address);
    EXPECT_EQ(entry->vm_name, "test");
    EXPECT_EQ(entry->domain_uuid, *environment_.uuid_of("test"));
    EXPECT_EQ(entry->token.size(), 64u);
    EXPECT_EQ(manager_.guest_status(id), GuestStatus::responding);

    // Not due again for 30 s; once due, the known guest is found again
    // with its token and without a second log line.
    auto runs = virsh_calls();
    cycle();
    EXPECT_EQ(virsh_calls(), runs);
    {
      std::lock_guard lock {manager_.guest_mutex};
      manager_.next_probe[id] = {};
    }
    cycle();
    EXPECT_NE(virsh_calls(), runs);
    EXPECT_EQ(registry_.find(id, steady_clock::now())->token, entry->token);
    auto text = log.text();
    EXPECT_EQ(text.find(line), text.rfind(line));
  }

  TEST_F(GuestDiscovery, AHeartbeatDuringTheProbeMakesItStartOver) {
    if (!enter_private_network(true)) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    start_manager();
    auto id = id_of("test");
    agent_registered(id, "agent-token");
    cycle_with_a_change_during_the_probe([&] {
      std::lock_guard lock {manager_.guest_mutex};
      EXPECT_TRUE(registry_.record_heartbeat(id, steady_clock::now()));
    });
    // The second attempt probed again and wrote the guest it found.
    EXPECT_EQ(virsh_.runs_of("dominfo"), 3u) << virsh_calls();
    auto entry = registry_.find(id, steady_clock::now());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->internal_ip, lease_address);
    EXPECT_EQ(entry->token, "agent-token");
    EXPECT_EQ(manager_.guest_status(id), GuestStatus::responding);
  }

  TEST_F(GuestDiscovery, ARegistrationDuringTheProbeIsNotOverwritten) {
    if (!enter_private_network(true)) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    start_manager();
    auto id = id_of("test");
    cycle_with_a_change_during_the_probe([&] { agent_registered(id, "agent-token"); });
    // Discovery gave up at once: one probe, nothing written.
    EXPECT_EQ(virsh_.runs_of("dominfo"), 1u) << virsh_calls();
    auto entry = registry_.find(id, steady_clock::now());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->internal_ip, "10.0.0.7");
    EXPECT_EQ(entry->token, "agent-token");
    EXPECT_FALSE(entry->discovered);
    EXPECT_TRUE(statuses_known().empty());
  }

  TEST_F(GuestDiscovery, RunningDomainWithNobodyAtItsAddress) {
    if (!enter_private_network(true)) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    start_manager();
    auto id = id_of("test");
    log_capture log;
    cycle();
    EXPECT_TRUE(log.contains("Info: Guest discovery: VM " + std::to_string(id) +
                             " (test) is not responding; lease will expire unless renewed\n"));
    EXPECT_EQ(manager_.guest_status(id), GuestStatus::not_responding);
    EXPECT_FALSE(registry_.find(id, steady_clock::now()));
  }

  TEST_F(GuestDiscovery, SixDueVmsAreProbedFourThenTwo) {
    if (!enter_private_network(false)) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    for (const char *name : {"b", "c", "d", "e", "f"}) {
      ASSERT_TRUE(environment_.define(name));
      ASSERT_TRUE(environment_.start(name));
    }
    start_manager();
    // A registration of a VM the manager does not know goes at once.
    {
      std::lock_guard lock {manager_.guest_mutex};
      registry_.upsert_discovered([] {
        vm::GuestRegistration ghost;
        ghost.vm_id = 40;
        ghost.internal_ip = "10.9.9.9";
        return ghost;
      }(),
                                  registry_.generation(40), steady_clock::now());
    }
    cycle();
    EXPECT_FALSE(registry_.find(40, steady_clock::now()));
    EXPECT_EQ(statuses_known(), (std::set<std::int32_t> {0, 1, 2, 3}));
    cycle();
    EXPECT_EQ(statuses_known().size(), 6u);
    auto runs = virsh_calls();
    cycle();
    EXPECT_EQ(virsh_calls(), runs);
    // Defined without an interface, these domains have no lease.
    EXPECT_EQ(manager_.guest_status(id_of("b")), GuestStatus::no_guest_address);
  }

  TEST_F(GuestDiscovery, LeasedVmsComeFirstAndStoppedOnesAreMarked) {
    if (!enter_private_network(false)) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    for (const char *name : {"b", "c", "d", "e"}) {
      ASSERT_TRUE(environment_.define(name));
      ASSERT_TRUE(environment_.start(name));
    }
    ASSERT_TRUE(environment_.define("off"));
    start_manager();
    auto off = id_of("off");
    auto leased = id_of("e");
    {
      std::lock_guard lock {manager_.guest_mutex};
      // The leased VM would sort last by its next-probe time.
      manager_.next_probe[leased] = steady_clock::now() - seconds {1};
      for (auto id : {0, 1, 2, 3, 4, 5}) {
        if (id != leased) {
          manager_.next_probe[id] = steady_clock::time_point {};
        }
      }
      auto registration = vm::GuestRegistration {};
      registration.vm_id = off;
      registration.internal_ip = "10.0.0.8";
      registry_.register_guest(registration, steady_clock::now());
      registration.vm_id = leased;
      registry_.register_guest(registration, steady_clock::now());
    }
    log_capture log;
    cycle();
    auto probed = statuses_known();
    EXPECT_TRUE(probed.contains(leased));
    EXPECT_EQ(probed.size(), 4u);
    if (probed.contains(off)) {
      EXPECT_EQ(manager_.guest_status(off), GuestStatus::not_running);
      EXPECT_FALSE(registry_.find(off, steady_clock::now())->reachable);
    }
    cycle();
    EXPECT_EQ(manager_.guest_status(off), GuestStatus::not_running);
    EXPECT_FALSE(registry_.find(off, steady_clock::now())->reachable);
  }

  TEST_F(GuestDiscovery, AStopRequestEndsTheCycleWithoutWrites) {
    if (!enter_private_network(false)) {
      GTEST_SKIP() << "no network namespace for this test";
    }
    start_manager();
    std::stop_source stop;
    stop.request_stop();
    manager_.probe_and_register_running_vms(stop.get_token());
    EXPECT_EQ(virsh_calls(), "");
    EXPECT_TRUE(statuses_known().empty());
    EXPECT_FALSE(registry_.find(id_of("test"), steady_clock::now()));
  }

}  // namespace
