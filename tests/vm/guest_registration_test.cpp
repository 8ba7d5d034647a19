// Guest registration, heartbeat and deregistration against a private
// libvirt daemon through the real virsh, behind a wrapper that counts its
// runs and can hold a probe while the registry changes behind it.

#include "support/empty_guest_registry.h"
#include "support/log_capture.h"
#include "support/private_libvirtd.h"
#include "support/virsh_wrapper.h"
#include "support/vm_environment.h"
#include "vm/guest_registration.h"
#include "vm/guest_registry.h"
#include "vm/virsh_probe.h"
#include "vm/vm_manager.h"

#include <gtest/gtest.h>


namespace {

  using namespace std::chrono;
  using vm::GuestStatus;

  // The lease libvirt's test driver reports for its domain "test".
  constexpr const char *guest_ip = "192.168.122.3";
  // A domain of the test's own, with a network card and so a lease.
  const std::string leased_card = "<interface type='network'><source network='default'/></interface>";

  class GuestRegistration: public ::testing::Test {
  protected:
    GuestRegistration() {
      test_support::empty_guest_registry();
      manager_.init((environment_.temp() / "vm_state.json").string());
      id_ = id_of("test");
    }

    std::size_t virsh_runs() const { return virsh_.runs().size(); }

    std::int32_t id_of(const std::string &name) {
      for (const auto &info : manager_.list_vms()) {
        if (info.spec.name == name) {
          return info.vm_id;
        }
      }
      return -1;
    }

    vm::GuestRegistration registration(std::int32_t id, const std::string &token) const {
      vm::GuestRegistration r;
      r.vm_id = id;
      r.vm_name = "what the guest calls itself";
      r.internal_ip = guest_ip;
      r.token = token;
      r.codecs = {"h264", "hevc"};
      return r;
    }

    std::string lease_of(const std::string &name) const {
      auto probe = vm::probe_domain(name, true, {}, 2000, config::vm.vm_virsh_path);
      return probe.addresses.empty() ? std::string {} : probe.addresses.front();
    }

    // A registration as the registry would hold it, written behind the manager.
    void plant(const std::string &address, const std::string &uuid) {
      auto entry = registration(id_, "tok");
      entry.internal_ip = address;
      entry.domain_uuid = uuid;
      std::lock_guard lock {manager_.guest_mutex};
      registry_.register_guest(entry, steady_clock::now());
    }

    bool register_as(const vm::GuestRegistration &r, const std::string &peer = guest_ip) {
      std::int32_t session = 7;
      bool accepted = manager_.register_guest(r, peer, session);
      EXPECT_EQ(session, -1);
      return accepted;
    }

    test_support::private_libvirtd daemon_;
    test_support::vm_environment environment_ {daemon_.uri()};
    test_support::virsh_wrapper virsh_ {environment_.temp().path()};
    vm::VmManager manager_;
    std::int32_t id_ = -1;
    vm::GuestRegistry &registry_ = vm::GuestRegistry::instance();
  };

  TEST(TrustToken, SixtyFourLowercaseHexDigitsAndFresh) {
    auto token = vm::make_trust_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, vm::make_trust_token());
  }

  TEST_F(GuestRegistration, AcceptedForARunningDomainWithThePendingToken) {
    auto token = vm::make_trust_token();
    manager_.set_pending_guest_token(id_, token);
    log_capture log;
    ASSERT_TRUE(register_as(registration(id_, token)));
    auto entry = registry_.find(id_, steady_clock::now());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->vm_name, "test");
    EXPECT_EQ(entry->domain_uuid, *environment_.uuid_of("test"));
    EXPECT_EQ(entry->codecs.size(), 2u);
    EXPECT_EQ(manager_.guest_status(id_), GuestStatus::responding);
    EXPECT_TRUE(log.contains("Warning: Guest registered but proxy startup needs retry for VM " + std::to_string(id_) + "\n"));

    // The registration consumed the pending token; heartbeats use it.
    EXPECT_TRUE(manager_.guest_heartbeat(id_, token, guest_ip));
    EXPECT_TRUE(log.contains("Warning: Guest heartbeat accepted; proxy retry needed for VM " + std::to_string(id_) + "\n"));
    EXPECT_FALSE(manager_.guest_heartbeat(id_, vm::make_trust_token(), guest_ip));
  }

  TEST_F(GuestRegistration, RefusedBeforeAnyVirshRun) {
    auto token = vm::make_trust_token();
    manager_.set_pending_guest_token(id_, token);
    auto with_port = [&](std::int32_t port) {
      auto r = registration(id_, token);
      r.rtsp_port = port;
      return r;
    };
    auto at = [&](const std::string &ip) {
      auto r = registration(id_, token);
      r.internal_ip = ip;
      return r;
    };
    struct row {
      const char *name;
      vm::GuestRegistration r;
      std::string peer;
    };
    const row rows[] = {
      {"port 0", with_port(0), guest_ip},
      {"port 65536", with_port(65536), guest_ip},
      {"IPv6 address", at("fd00::5"), "fd00::5"},
      {"host name", at("guest.lan"), guest_ip},
      {"negative id", registration(-1, token), guest_ip},
      {"wrong token", registration(id_, vm::make_trust_token()), guest_ip},
      {"empty token", registration(id_, ""), guest_ip},
      {"another sender", registration(id_, token), "10.0.0.6"},
      {"loopback", at("127.0.0.1"), "127.0.0.1"},
      {"unspecified", at("0.0.0.0"), "0.0.0.0"},
      {"multicast", at("239.1.2.3"), "239.1.2.3"},
      {"broadcast", at("255.255.255.255"), "255.255.255.255"},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_FALSE(register_as(r.r, r.peer));
    }
    EXPECT_EQ(virsh_runs(), 0u);
    EXPECT_FALSE(registry_.find(id_, steady_clock::now()));
    // A sender seen as an IPv4-mapped address is the same sender.
    EXPECT_TRUE(register_as(registration(id_, token), std::string {"::ffff:"} + guest_ip));
    EXPECT_GT(virsh_runs(), 0u);
  }

  TEST_F(GuestRegistration, AChangeDuringTheProbeWins) {
    manager_.set_pending_guest_token(id_, "tok");
    auto other_guest = registration(id_, "tok");
    other_guest.internal_ip = "10.0.0.9";
    // Another registration lands while this one's probe runs.
    EXPECT_FALSE(virsh_.change_during_probe([&] { return register_as(registration(id_, "tok")); },
                                            [&] {
                                              std::lock_guard lock {manager_.guest_mutex};
                                              registry_.register_guest(other_guest, steady_clock::now());
                                            }));
    auto entry = registry_.find(id_, steady_clock::now());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->internal_ip, "10.0.0.9") << "the newer registration stays";
    EXPECT_EQ(manager_.guest_status(id_), GuestStatus::not_running) << "the refused one marked nothing";

    // A heartbeat whose probe sees another heartbeat's change refuses; the
    // guest's next one is accepted.
    ASSERT_TRUE(register_as(registration(id_, "tok")));
    EXPECT_FALSE(virsh_.change_during_probe([&] { return manager_.guest_heartbeat(id_, "tok", guest_ip); },
                                            [&] {
                                              std::lock_guard lock {manager_.guest_mutex};
                                              EXPECT_TRUE(registry_.record_heartbeat(id_, steady_clock::now()));
                                            }));
    EXPECT_TRUE(manager_.guest_heartbeat(id_, "tok", guest_ip));
  }

  TEST_F(GuestRegistration, ShutOffDomainAndUnknownVm) {
    ASSERT_TRUE(environment_.define("off"));
    auto off = id_of("off");
    manager_.set_pending_guest_token(off, "tok");
    EXPECT_FALSE(register_as(registration(off, "tok")));
    EXPECT_GT(virsh_runs(), 0u);
    manager_.set_pending_guest_token(99, "tok");
    EXPECT_FALSE(register_as(registration(99, "tok")));
    config::vm.vm_enabled = false;
    manager_.set_pending_guest_token(id_, "tok");
    EXPECT_FALSE(register_as(registration(id_, "tok")));
  }

  TEST_F(GuestRegistration, HeartbeatAfterTheDomainWasReCreated) {
    ASSERT_TRUE(environment_.define("game", leased_card));
    ASSERT_TRUE(environment_.start("game"));
    auto id = id_of("game");
    auto at_lease = [&] {
      auto r = registration(id, "tok");
      r.internal_ip = lease_of("game");
      return r;
    };
    manager_.set_pending_guest_token(id, "tok");
    auto first = at_lease();
    ASSERT_TRUE(register_as(first, first.internal_ip));
    auto old_uuid = *environment_.uuid_of("game");
    environment_.remove("game");
    ASSERT_TRUE(environment_.define("game", leased_card));
    ASSERT_TRUE(environment_.start("game"));
    ASSERT_NE(*environment_.uuid_of("game"), old_uuid);
    EXPECT_FALSE(manager_.guest_heartbeat(id, "tok", first.internal_ip));
    // Registering again, from the new domain's lease, under the old token works once more.
    auto again = at_lease();
    EXPECT_TRUE(register_as(again, again.internal_ip));
    EXPECT_TRUE(manager_.guest_heartbeat(id, "tok", again.internal_ip));
  }

  TEST_F(GuestRegistration, OnlyTheVmItselfIsBelieved) {
    auto uuid = *environment_.uuid_of("test");
    auto from = [&](const std::string &address) {
      auto r = registration(id_, "tok");
      r.internal_ip = address;
      return r;
    };
    // A registration from an address of neither the lease nor the registry.
    manager_.set_pending_guest_token(id_, "tok");
    log_capture log;
    EXPECT_FALSE(register_as(from("10.0.0.6"), "10.0.0.6"));
    EXPECT_TRUE(log.contains("Warning: Guest registration refused for VM " + std::to_string(id_) +
                             ": sender [10.0.0.6] is not the VM's address on its network"));
    EXPECT_FALSE(registry_.find(id_, steady_clock::now()));
    // The address a registration of the same domain holds counts as the VM's; one of another domain does not.
    plant("10.0.0.7", uuid);
    manager_.set_pending_guest_token(id_, "tok");
    EXPECT_TRUE(register_as(from("10.0.0.7"), "10.0.0.7"));
    plant("10.0.0.8", "00000000-0000-0000-0000-000000000000");
    manager_.set_pending_guest_token(id_, "tok");
    EXPECT_FALSE(register_as(from("10.0.0.8"), "10.0.0.8"));

    // Heartbeat and deregistration only from the registered address, the
    // refused heartbeat without a virsh run.
    ASSERT_TRUE(register_as(registration(id_, "tok")));
    auto runs = virsh_runs();
    EXPECT_FALSE(manager_.guest_heartbeat(id_, "tok", "10.0.0.6"));
    EXPECT_EQ(virsh_runs(), runs);
    EXPECT_FALSE(manager_.deregister_guest(id_, "tok", "::ffff:10.0.0.6"));
    for (const char *what : {"heartbeat", "deregistration"}) {
      EXPECT_TRUE(log.contains("Warning: Guest " + std::string {what} + " refused for VM " + std::to_string(id_) +
                               ": sender [10.0.0.6] is not its registered address"));
    }
    ASSERT_TRUE(registry_.find(id_, steady_clock::now()));
    EXPECT_TRUE(manager_.guest_heartbeat(id_, "tok", std::string {"::ffff:"} + guest_ip));
    EXPECT_TRUE(manager_.deregister_guest(id_, "tok", guest_ip));
    EXPECT_FALSE(registry_.find(id_, steady_clock::now()));
  }

  TEST_F(GuestRegistration, LeaseExpiryHeartbeatAndStatus) {
    manager_.set_pending_guest_token(id_, "tok");
    ASSERT_TRUE(register_as(registration(id_, "tok")));
    // The same registration, 90 s and 89 s old.
    auto entry = *registry_.find(id_, steady_clock::now());
    {
      std::lock_guard lock {manager_.guest_mutex};
      registry_.register_guest(entry, steady_clock::now() - seconds {90});
    }
    EXPECT_EQ(manager_.guest_status(id_), GuestStatus::not_responding);
    {
      std::lock_guard lock {manager_.guest_mutex};
      registry_.register_guest(entry, steady_clock::now() - seconds {89});
    }
    EXPECT_EQ(manager_.guest_status(id_), GuestStatus::responding);
    {
      std::lock_guard lock {manager_.guest_mutex};
      registry_.register_guest(entry, steady_clock::now() - seconds {95});
    }
    log_capture log;
    manager_.expire_guest_leases();
    EXPECT_TRUE(log.contains("heartbeat timeout (3 missed), marking unreachable"));
    EXPECT_FALSE(registry_.find(id_, steady_clock::now())->reachable);
    EXPECT_TRUE(manager_.guest_heartbeat(id_, "tok", guest_ip));
    EXPECT_TRUE(registry_.find(id_, steady_clock::now())->reachable);
    EXPECT_EQ(manager_.guest_status(id_), GuestStatus::responding);
    // The proxy has no port range here, so it starts nothing whatever the lease.
    EXPECT_EQ(manager_.ensure_guest_proxy_for_launch(id_), -1);
  }

  TEST_F(GuestRegistration, DeregistrationAndForgetting) {
    manager_.set_pending_guest_token(id_, "tok");
    ASSERT_TRUE(register_as(registration(id_, "tok")));
    EXPECT_FALSE(manager_.deregister_guest(id_, "wrong", guest_ip));
    EXPECT_TRUE(registry_.find(id_, steady_clock::now()));

    {
      std::lock_guard lock {manager_.mutex};
      manager_.forget_guest(id_, true, "00000000-0000-0000-0000-000000000000");
    }
    EXPECT_TRUE(registry_.find(id_, steady_clock::now()));
    {
      std::lock_guard lock {manager_.mutex};
      manager_.forget_guest(id_, false, *environment_.uuid_of("test"));
    }
    EXPECT_FALSE(registry_.find(id_, steady_clock::now())->reachable);

    config::vm.vm_enabled = false;
    EXPECT_TRUE(manager_.deregister_guest(id_, "tok", guest_ip));
    EXPECT_FALSE(registry_.find(id_, steady_clock::now()));
    EXPECT_EQ(manager_.guest_status(id_), GuestStatus::not_responding);
  }

}  // namespace
