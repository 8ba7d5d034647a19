// The guest registry with times chosen by the test: leases, sweeps,
// generations and the token rules.

#include "support/log_capture.h"
#include "vm/guest_registry.h"

#include <gtest/gtest.h>

namespace {

  using namespace std::chrono;
  using vm::GuestRegistration;

  const steady_clock::time_point t0 {hours {1}};

  GuestRegistration guest(std::int32_t id, const std::string &token, const std::string &ip = "10.0.0.5") {
    GuestRegistration registration;
    registration.vm_id = id;
    registration.vm_name = "vm" + std::to_string(id);
    registration.internal_ip = ip;
    registration.token = token;
    registration.codecs = {"h264"};
    registration.domain_uuid = "uuid-" + std::to_string(id);
    return registration;
  }

  TEST(GuestRegistry, GenerationsAreUniqueAndOnlyGrow) {
    vm::GuestRegistry registry;
    EXPECT_EQ(registry.generation(1), 0u);
    registry.store_pending_token(1, "p");
    auto first = registry.generation(1);
    EXPECT_GE(first, 1u);
    // The same token again moves nothing; another one does.
    registry.store_pending_token(1, "p");
    EXPECT_EQ(registry.generation(1), first);
    registry.store_pending_token(1, "q");
    EXPECT_GT(registry.generation(1), first);

    registry.invalidate(2);
    EXPECT_GT(registry.generation(2), registry.generation(1));
    auto before = registry.generation(2);
    // No entry: no heartbeat and no move.
    EXPECT_FALSE(registry.record_heartbeat(2, t0));
    EXPECT_EQ(registry.generation(2), before);
    // A deregistration without entry still moves it and drops the pending token.
    EXPECT_FALSE(registry.deregister(1));
    EXPECT_FALSE(registry.validate_token(1, "q"));
    EXPECT_GT(registry.generation(1), before);
  }

  TEST(GuestRegistry, LeaseAtEightyNineAndNinetySecondsAndTheSweep) {
    vm::GuestRegistry registry;
    registry.store_pending_token(3, "tok");
    ASSERT_TRUE(registry.register_guest(guest(3, "tok"), t0));

    auto at89 = registry.find(3, t0 + seconds {89} + milliseconds {900});
    ASSERT_TRUE(at89);
    EXPECT_TRUE(at89->reachable);
    EXPECT_EQ(at89->missed_heartbeats, 2);
    auto at90 = registry.find(3, t0 + seconds {90});
    EXPECT_FALSE(at90->reachable);
    EXPECT_EQ(at90->missed_heartbeats, 3);
    // The stored entry is untouched by find; a heartbeat in the future of now counts as alive.
    auto earlier = registry.find(3, t0 - seconds {10});
    EXPECT_TRUE(earlier->reachable);
    EXPECT_EQ(earlier->missed_heartbeats, 0);

    log_capture log;
    EXPECT_TRUE(registry.sweep_heartbeats(t0 + seconds {89}).empty());
    auto generation = registry.generation(3);
    EXPECT_EQ(registry.sweep_heartbeats(t0 + seconds {90}), std::vector<std::int32_t> {3});
    EXPECT_TRUE(log.contains("Warning: VM 3 heartbeat timeout (3 missed), marking unreachable\n"));
    EXPECT_GT(registry.generation(3), generation);
    EXPECT_TRUE(registry.sweep_heartbeats(t0 + seconds {100}).empty());

    // A heartbeat revives it; one older than the stored time keeps the stored time.
    ASSERT_TRUE(registry.record_heartbeat(3, t0 + seconds {120}));
    auto revived = registry.find(3, t0 + seconds {120});
    EXPECT_TRUE(revived->reachable);
    EXPECT_EQ(revived->missed_heartbeats, 0);
    EXPECT_EQ(revived->generation, revived->heartbeat_generation);
    ASSERT_TRUE(registry.record_heartbeat(3, t0 + seconds {5}));
    EXPECT_EQ(registry.find(3, t0 + seconds {120})->last_heartbeat, t0 + seconds {120});

    registry.set_max_missed_heartbeats(0);
    EXPECT_EQ(registry.max_missed_heartbeats(), 1);
    EXPECT_FALSE(registry.find(3, t0 + seconds {150})->reachable);
    EXPECT_TRUE(registry.find(3, t0 + seconds {149})->reachable);
  }

  TEST(GuestRegistry, ReRegistrationReplacesTheWholeEntry) {
    vm::GuestRegistry registry;
    registry.store_pending_token(4, "one");
    registry.register_guest(guest(4, "one"), t0);
    auto first = registry.generation(4);
    auto second = guest(4, "two");
    second.codecs.clear();
    second.hdr_supported = true;
    log_capture log;
    registry.register_guest(second, t0 + seconds {7});
    EXPECT_TRUE(log.contains("Info: VM 4 re-registering (replacing previous entry)\n"));
    EXPECT_TRUE(log.contains("Info: VM 4 (vm4) registered at 10.0.0.5 ports(http=47989,https=47984,rtsp=48010)\n"));
    auto entry = registry.find(4, t0 + seconds {7});
    EXPECT_TRUE(entry->codecs.empty());
    EXPECT_EQ(entry->token, "two");
    EXPECT_FALSE(entry->discovered);
    EXPECT_EQ(entry->registered_at, t0 + seconds {7});
    EXPECT_EQ(entry->heartbeat_generation, 0u);
    EXPECT_GT(entry->generation, first);
  }

  TEST(GuestRegistry, PendingTokenIsTheOnlyOneAcceptedUntilConsumed) {
    vm::GuestRegistry registry;
    registry.store_pending_token(5, "R");
    registry.register_guest(guest(5, "R"), t0);
    registry.store_pending_token(5, "P");
    log_capture log;
    EXPECT_TRUE(registry.validate_token(5, "P"));
    EXPECT_FALSE(registry.validate_token(5, "R"));
    EXPECT_TRUE(log.contains("Warning: Token validation failed: bad token for pending VM 5\n"));
    registry.register_guest(guest(5, "P"), t0);
    EXPECT_TRUE(registry.validate_token(5, "P"));
    EXPECT_FALSE(registry.validate_token(5, "R"));
    EXPECT_TRUE(log.contains("Warning: Token validation failed: bad token for VM 5\n"));
    EXPECT_FALSE(registry.validate_token(6, "P"));
    EXPECT_TRUE(log.contains("Warning: Token validation failed: unknown VM 6\n"));

    log_capture quiet;
    EXPECT_FALSE(registry.validate_token(5, ""));
    EXPECT_EQ(quiet.text(), "");
    // Tokens never reach the log.
    EXPECT_EQ(log.text().find("Token validation failed: bad token for VM 5 R"), std::string::npos);
  }

  TEST(GuestRegistry, DiscoveryWritesOnlyAtTheExpectedGeneration) {
    vm::GuestRegistry registry;
    auto found = guest(7, "fresh");
    EXPECT_FALSE(registry.upsert_discovered(found, 99, t0));
    EXPECT_FALSE(registry.find(7, t0));
    ASSERT_TRUE(registry.upsert_discovered(found, 0, t0));
    auto created = registry.find(7, t0);
    EXPECT_TRUE(created->discovered);
    EXPECT_TRUE(created->codecs.empty());
    EXPECT_EQ(created->token, "fresh");

    // The same guest again while alive: time moves, the generation does not.
    auto generation = registry.generation(7);
    auto again = found;
    again.token = "ignored";
    again.vm_name = "renamed";
    ASSERT_TRUE(registry.upsert_discovered(again, generation, t0 + seconds {20}));
    EXPECT_EQ(registry.generation(7), generation);
    EXPECT_EQ(registry.find(7, t0 + seconds {20})->last_heartbeat, t0 + seconds {20});
    // A new address moves it and keeps the token.
    again.internal_ip = "10.0.0.9";
    ASSERT_TRUE(registry.upsert_discovered(again, generation, t0 + seconds {21}));
    EXPECT_GT(registry.generation(7), generation);
    auto moved = registry.find(7, t0 + seconds {21});
    EXPECT_EQ(moved->internal_ip, "10.0.0.9");
    EXPECT_EQ(moved->token, "fresh");
    // A lapsed lease counts as a change too.
    generation = registry.generation(7);
    registry.upsert_discovered(again, generation, t0 + seconds {200});
    EXPECT_GT(registry.generation(7), generation);
  }

  TEST(GuestRegistry, MarkAllStaleKeepsEntriesAndPendingTokens) {
    vm::GuestRegistry registry;
    {
      log_capture log;
      registry.mark_all_stale();
      EXPECT_EQ(log.text(), "Info: All VM registrations marked stale for re-validation\n");
    }
    registry.store_pending_token(8, "a");
    registry.register_guest(guest(8, "a"), t0);
    registry.store_pending_token(9, "b");
    auto generation = registry.generation(8);
    registry.mark_all_stale();
    EXPECT_FALSE(registry.find(8, t0)->reachable);
    EXPECT_GT(registry.generation(8), generation);
    EXPECT_TRUE(registry.validate_token(9, "b"));
    EXPECT_EQ(registry.snapshot(t0).size(), 1u);
    EXPECT_TRUE(registry.deregister(8));
    EXPECT_TRUE(registry.snapshot(t0).empty());
  }

}  // namespace
