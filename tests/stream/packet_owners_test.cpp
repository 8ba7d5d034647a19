#include "stream/packet_owners.h"

#include <gtest/gtest.h>

#include <future>

namespace {

  using namespace std::chrono_literals;

  struct owner {
    int value = 7;
  };

  TEST(PacketOwners, TagsResolveOnlyWhileTheirOwnerIsRegistered) {
    stream::packet_owners<owner> registry;
    owner first;
    void *tag = registry.add(first);
    ASSERT_NE(tag, nullptr);
    {
      auto lease = registry.take(tag);
      ASSERT_TRUE(lease);
      EXPECT_EQ(lease->value, 7);
    }
    registry.withdraw(tag);
    EXPECT_FALSE(registry.take(tag));
    // A later owner never inherits an earlier tag, even at the same address.
    void *again = registry.add(first);
    EXPECT_NE(again, tag);
    EXPECT_FALSE(registry.take(tag));
    EXPECT_TRUE(registry.take(again));
    EXPECT_FALSE(registry.take(nullptr));
  }

  TEST(PacketOwners, WithdrawingWaitsForTheSenderStillWorkingOnTheOwner) {
    stream::packet_owners<owner> registry;
    owner o;
    void *tag = registry.add(o);
    auto lease = registry.take(tag);
    auto withdrawn = std::async(std::launch::async, [&] { registry.withdraw(tag); });
    EXPECT_EQ(withdrawn.wait_for(100ms), std::future_status::timeout);
    lease.reset();
    withdrawn.get();
    EXPECT_FALSE(registry.take(tag));
  }

}  // namespace
