// The video queue's reference-chain rules: what a fresh queue takes, the
// breaks (gap, seventh record, 8 MiB), key frames dropping older records,
// failed deliveries, recovery, and pop waking on the context's end.
#include "media_sender/video_queue.h"
#include "protocol/media_records.h"

#include <gtest/gtest.h>

#include <thread>

using namespace quillmere;

namespace {
  // All pushes share this one time, so no expectation here depends on a record's age.
  const auto now = std::chrono::steady_clock::now();

  // The id also fills the argument after it, and the payload is filler whose size matters only to
  // the byte limit.
  std::string frame(std::uint32_t id, bool key, std::size_t size = 10) {
    return make_media_record(media_video, key ? 1 : 0, id, id, std::string(size, 'v'));
  }

  // Checks the length before each pop, since pop would wait forever on an empty queue with a
  // context nobody cancels.
  std::vector<std::uint32_t> drain(videoQueue &queue) {
    std::vector<std::uint32_t> ids;
    auto ctx = context::with_cancel(context::background());
    while (queue.snapshot().length > 0) {
      ids.push_back(queue.pop(ctx)->id());
    }
    return ids;
  }

  using counts = std::tuple<std::uint64_t, std::uint64_t, std::size_t>;
  // Takes one snapshot, so the three numbers belong to the same moment.
  counts of(const videoQueue &queue) {
    auto c = queue.snapshot();
    return {c.dropped, c.resets, c.length};
  }
}  // namespace

TEST(VideoQueue, PushRules) {
  struct step {
    std::uint32_t id;
    bool key;
    bool dropped;  // what push returns
  };
  struct push_case {
    const char *what;
    std::vector<step> steps;
    // A break discards the queued records along with the one that caused it. In the gap case 10
    // and 11 are queued when 13 arrives instead of 12, so 3 are dropped with 1 reset; a key frame
    // that replaces older records drops them without a reset.
    counts after;  // dropped, resets, length
    std::vector<std::uint32_t> queued;
  };
  for (const auto &c : std::vector<push_case> {
         {"a fresh queue waits for a key frame", {{1, false, true}, {2, true, false}}, {1, 0, 1}, {2}},
         {"a gap breaks the chain", {{10, true, false}, {11, false, false}, {13, false, true}}, {3, 1, 0}, {}},
         {"a seventh record breaks the chain",
          {{1, true, false}, {2, false, false}, {3, false, false}, {4, false, false}, {5, false, false}, {6, false, false}, {7, false, true}},
          {7, 1, 0}, {}},
         {"a key frame drops the older records", {{1, true, false}, {2, false, false}, {3, false, false}, {4, true, false}}, {3, 0, 1}, {4}},
         {"ids wrap around without a gap", {{0xffffffffu, true, false}, {0, false, false}}, {0, 0, 2}, {0xffffffffu, 0}},
         {"waiting drops until a key frame", {{1, true, false}, {3, false, true}, {4, false, true}, {5, true, false}, {6, false, false}},
          {3, 1, 2}, {5, 6}},
       }) {
    SCOPED_TRACE(c.what);
    videoQueue queue;
    for (const auto &s : c.steps) {
      EXPECT_EQ(queue.push(frame(s.id, s.key), now), s.dropped) << "id " << s.id;
    }
    // The counts come first, because draining empties the queue.
    EXPECT_EQ(of(queue), c.after);
    EXPECT_EQ(drain(queue), c.queued);
  }
}

TEST(VideoQueue, ByteLimitBreaksTheChain) {
  videoQueue queue;
  EXPECT_FALSE(queue.push(frame(1, true, 5 * 1024 * 1024), now));
  // The payloads alone make 5 + 3 = 8 MiB, so this case sits right at the limit. Both the queued
  // record and the refused one count as dropped.
  EXPECT_TRUE(queue.push(frame(2, false, 3 * 1024 * 1024), now)) << "more than 8 MiB queued";
  EXPECT_EQ(of(queue), (counts {2, 1, 0}));
}

TEST(VideoQueue, FailedDelivery) {
  // A key frame empties the queue, so a queued non-key record never sits
  // before a queued key frame: the later key frame is found at the front.
  videoQueue queue;
  queue.push(frame(21, false), now);  // dropped: the queue waits
  queue.push(frame(22, true), now);
  queue.push(frame(23, false), now);
  // Key frame 22 is later than the failed 20, so it and 23 stay, yet the failure still counts as a
  // reset.
  EXPECT_FALSE(queue.failed(20)) << "a later key frame is queued";
  EXPECT_EQ(of(queue), (counts {2, 1, 2})) << "21 and the failed frame are counted";
  EXPECT_EQ(drain(queue), (std::vector<std::uint32_t> {22, 23}));

  videoQueue none;
  none.push(frame(5, true), now);
  none.push(frame(6, false), now);
  // Here 5 and 6 are discarded and the failed 7 is counted too, which makes 3 dropped.
  EXPECT_TRUE(none.failed(7)) << "no later key frame";
  EXPECT_EQ(of(none), (counts {3, 1, 0}));
  EXPECT_TRUE(none.push(frame(8, false), now)) << "the queue waits after the failure";
}

TEST(VideoQueue, FailedKeepsFromTheFirstLaterKeyFrame) {
  // Only a key frame later than the failed one restarts the chain.
  videoQueue queue;
  queue.push(frame(10, true), now);
  queue.push(frame(11, false), now);
  queue.push(frame(12, false), now);
  EXPECT_TRUE(queue.failed(10)) << "key frame 10 is not later than the failed 10";
  // The queue is waiting after the failure, so key frame 30 is taken despite the jump from 12.
  queue.push(frame(30, true), now);
  queue.push(frame(31, false), now);
  EXPECT_FALSE(queue.failed(29));
  EXPECT_EQ(drain(queue), (std::vector<std::uint32_t> {30, 31}));
}

TEST(VideoQueue, RecoverAndHasKey) {
  videoQueue queue;
  queue.recover();
  EXPECT_EQ(of(queue), (counts {0, 0, 0})) << "recover on a waiting queue counts no reset";
  queue.push(frame(1, true), now);
  EXPECT_TRUE(queue.hasKey());
  queue.push(frame(2, false), now);
  // This time the chain was running, so recovery drops both queued records, counts one reset and
  // goes back to waiting for a key frame.
  queue.recover();
  EXPECT_EQ(of(queue), (counts {2, 1, 0}));
  EXPECT_FALSE(queue.hasKey());
  EXPECT_TRUE(queue.push(frame(3, false), now));
}

TEST(VideoQueue, PopWaitsForARecordOrTheContext) {
  videoQueue queue;
  auto ctx = context::with_cancel(context::background());
  std::thread producer([&] {
    // The pause makes it likely that pop is already waiting when the record comes, but the test
    // passes in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push(frame(7, true), now);
  });
  auto got = queue.pop(ctx);
  // Joined before the ASSERT, because leaving the test with a joinable thread would terminate the
  // program.
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id(), 7u);
  EXPECT_TRUE(got->key());

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx->cancel();
  });
  // Record 7 has been taken, so only the cancel can end this wait, and pop then returns an empty
  // result.
  EXPECT_FALSE(queue.pop(ctx));
  canceller.join();
}
