// The slot the gateway's threads share a value through: the running
// session's ticket, the TLS identity and the start of the send under way.
#include "common/shared_slot.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

  using quillmere::shared_slot;

  TEST(SharedSlot, AReadersCopyOutlivesTheReplaceAndTheReplacedValueIsLetGo) {
    shared_slot<const int> slot;
    EXPECT_EQ(slot.load(), nullptr);
    slot.store(std::make_shared<const int>(1));
    auto copy = slot.load();
    std::weak_ptr<const int> first = copy;
    slot.store(std::make_shared<const int>(2));
    EXPECT_EQ(*copy, 1);
    copy.reset();
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(*slot.load(), 2);
  }

  // The threads order nothing between themselves: every load and store must
  // be ordered by the slot alone. A slot that is not fails here under the
  // thread sanitizer, which needs the two threads to meet many times to see
  // a load that came before a store.
  TEST(SharedSlot, ThreadsReadAndReplaceWithNoOtherOrdering) {
    shared_slot<const int> slot;
    constexpr int rounds = 20000;
    std::thread replacer([&slot] {
      for (int round = 0; round < rounds; ++round) {
        slot.store(std::make_shared<const int>(round));
        slot.store(nullptr);
      }
    });
    int out_of_range = 0;
    for (int round = 0; round < rounds; ++round) {
      if (auto value = slot.load(); value && (*value < 0 || *value >= rounds)) {
        ++out_of_range;
      }
    }
    replacer.join();
    EXPECT_EQ(out_of_range, 0);
  }

}  // namespace
