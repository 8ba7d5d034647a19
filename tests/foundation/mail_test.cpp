#include "foundation/alarm.h"
#include "foundation/mail.h"
#include "foundation/refcounted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

  // Counts constructions so a test can see whether a closed queue built anything.
  struct counted {
    static inline std::atomic<int> made {0};
    int value;
    explicit counted(int v): value(v) { ++made; }
    counted(counted &&) = default;
    counted &operator=(counted &&) = default;
  };

  TEST(Event, TakeWithZeroLimitNeverBlocksAndEmptiesTheSlot) {
    safe::event_t<bool> event;
    EXPECT_FALSE(event.take(0ms));
    event.set(true);
    EXPECT_TRUE(event.take(0ms));
    EXPECT_FALSE(event.is_set());
  }

  TEST(Event, TakeWithLimitAnswersNothingWhenNoValueComes) {
    safe::event_t<int> event;
    EXPECT_EQ(event.take(20ms), std::nullopt);
    EXPECT_TRUE(event.is_open());
  }

  TEST(Event, ZeroIsAValueForTypesThatCarryAFlag) {
    safe::event_t<int> event;
    event.set(0);
    EXPECT_TRUE(event.is_set());
    EXPECT_EQ(event.take(0ms), 0);
  }

  TEST(Event, WaitValueLeavesTheValueInPlace) {
    safe::event_t<std::pair<std::int64_t, std::int64_t>> event;
    event.set({3, 9});
    EXPECT_EQ(event.wait_value(), std::make_pair(std::int64_t {3}, std::int64_t {9}));
    EXPECT_TRUE(event.is_set());
  }

  TEST(Event, OwnedValuesPassToTheTaker) {
    safe::event_t<std::unique_ptr<int>> event;
    event.set(std::make_unique<int>(1));
    event.set(std::make_unique<int>(2));  // replaces and frees the first
    EXPECT_EQ(*event.wait_value(), 2);
    auto taken = event.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 2);
    EXPECT_FALSE(event.is_set());
  }

  TEST(Event, CloseWakesWaitersAndLaterSetsAreDropped) {
    safe::event_t<bool> event;
    auto waiter = std::async(std::launch::async, [&] { return event.take(); });
    auto limited = std::async(std::launch::async, [&] { return event.take(1h); });
    std::this_thread::sleep_for(20ms);
    event.close();
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(limited.get());
    event.set(true);
    EXPECT_FALSE(event.is_set());
    EXPECT_FALSE(event.take(0ms));
  }

  TEST(Event, SetWakesAWaitingTaker) {
    safe::event_t<int> event;
    auto waiter = std::async(std::launch::async, [&] { return event.take(); });
    std::this_thread::sleep_for(10ms);
    event.set(7);
    EXPECT_EQ(waiter.get(), 7);
  }

  TEST(Queue, PushOntoAFullQueueDiscardsEverythingQueuedFirst) {
    safe::queue_t<int> queue {3};
    for (int i = 1; i <= 3; ++i) {
      queue.push(i);
    }
    queue.push(4);
    EXPECT_EQ(queue.take(), 4);
    EXPECT_FALSE(queue.has_items());
  }

  TEST(Queue, TakesInArrivalOrder) {
    safe::queue_t<std::unique_ptr<int>> queue {30};
    for (int i = 0; i < 5; ++i) {
      queue.push(std::make_unique<int>(i));
    }
    for (int i = 0; i < 5; ++i) {
      auto element = queue.take();
      ASSERT_TRUE(element);
      EXPECT_EQ(*element, i);
    }
  }

  TEST(Queue, ClosedQueueAnswersNothingAndBuildsNothing) {
    safe::queue_t<counted> queue {4};
    queue.push(1);
    queue.close();
    EXPECT_EQ(queue.take(), std::nullopt);  // even with an element still held
    int before = counted::made;
    queue.push(2);
    EXPECT_EQ(counted::made, before);
    EXPECT_FALSE(queue.has_items());
  }

  TEST(Queue, CloseWakesWaiters) {
    safe::queue_t<int> queue {4};
    auto first = std::async(std::launch::async, [&] { return queue.take(); });
    auto second = std::async(std::launch::async, [&] { return queue.take(); });
    std::this_thread::sleep_for(20ms);
    queue.close();
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(second.get(), std::nullopt);
  }

  TEST(MailHub, ConcurrentRequestsForOneIdMeetOnOneEvent) {
    auto hub = safe::make_mail_hub();
    std::promise<void> go;
    auto start = go.get_future().share();
    auto ask = [&] {
      start.wait();
      return hub->get_or_create_event<bool>("idr");
    };
    auto a = std::async(std::launch::async, ask);
    auto b = std::async(std::launch::async, ask);
    go.set_value();
    auto first = a.get();
    auto second = b.get();
    EXPECT_EQ(first, second);
    first->set(true);
    EXPECT_TRUE(second->is_set());
  }

  TEST(MailHub, LastHolderLeavingDropsTheRegistration) {
    auto hub = safe::make_mail_hub();
    auto keep = hub->get_or_create_event<bool>("shutdown");
    {
      auto idr = hub->get_or_create_event<bool>("idr");
      auto again = hub->get_or_create_event<bool>("idr");
      idr->set(true);
      EXPECT_EQ(hub->registration_count(), 2u);
    }
    EXPECT_EQ(hub->registration_count(), 1u);
    auto fresh = hub->get_or_create_event<bool>("idr");
    EXPECT_TRUE(fresh->is_open());
    EXPECT_FALSE(fresh->is_set());
    EXPECT_EQ(hub->registration_count(), 2u);
  }

  TEST(MailHub, PostsKeepTheirHubAlive) {
    auto hub = safe::make_mail_hub();
    std::weak_ptr<safe::mail_raw_t> watch = hub;
    auto queue = hub->get_or_create_queue<int>("audio_packets");
    hub.reset();
    EXPECT_FALSE(watch.expired());
    queue->push(1);
    EXPECT_EQ(queue->take(), 1);
    queue.reset();
    EXPECT_TRUE(watch.expired());
  }

  TEST(MailHub, QueueCapacityCountsOnlyWhenCreated) {
    auto hub = safe::make_mail_hub();
    auto queue = hub->get_or_create_queue<int>("video_packets", 3);
    auto same = hub->get_or_create_queue<int>("video_packets", 10);
    ASSERT_EQ(queue, same);
    for (int i = 0; i < 4; ++i) {
      same->push(i);
    }
    EXPECT_EQ(queue->take(), 3);
    EXPECT_FALSE(queue->has_items());
  }

  TEST(MailHub, HubNotOwnedBySharedPointerCannotRegister) {
    safe::mail_raw_t hub;
    EXPECT_THROW(hub.get_or_create_event<bool>("shutdown"), std::bad_weak_ptr);
  }

  TEST(Alarm, RingBeforeWaitIsNotLost) {
    auto alarm = safe::make_alarm<int>();
    alarm->ring(5);
    alarm->wait();
    EXPECT_EQ(alarm->status(), 5);
  }

  TEST(Alarm, RingFromAnotherThreadWakesTheWaiter) {
    auto alarm = safe::make_alarm<int>();
    std::thread ringer {[alarm] {
      std::this_thread::sleep_for(10ms);
      alarm->ring(-1);
    }};
    alarm->wait();
    EXPECT_EQ(alarm->status(), -1);
    ringer.join();
  }

  struct context_t {
    int value = 0;
  };

  TEST(Refcounted, FirstUserStartsAndLastUserStops) {
    int starts = 0, stops = 0;
    safe::refcounted_t<context_t> shared {
      [&](context_t &ctx) {
        ++starts;
        ctx.value = 42;
        return 0;
      },
      [&](context_t &ctx) {
        ++stops;
        EXPECT_EQ(ctx.value, 43);
      }};

    auto first = shared.ref();
    ASSERT_TRUE(first);
    auto second = shared.ref();
    EXPECT_EQ(second->value, 42);
    second->value = 43;
    EXPECT_EQ(starts, 1);
    first.reset();
    EXPECT_EQ(stops, 0);
    second.reset();
    EXPECT_EQ(stops, 1);

    // The next user builds a fresh object.
    auto third = shared.ref();
    EXPECT_EQ(third->value, 42);
    EXPECT_EQ(starts, 2);
    third->value = 43;
  }

  TEST(Refcounted, FailedStartLeavesTheHandleEmptyAndTheCountUnchanged) {
    int attempts = 0, stops = 0;
    safe::refcounted_t<context_t> shared {
      [&](context_t &) { return ++attempts == 1 ? -1 : 0; },
      [&](context_t &) { ++stops; }};

    auto failed = shared.ref();
    EXPECT_FALSE(failed);
    EXPECT_EQ(shared.users(), 0);
    failed.reset();
    EXPECT_EQ(stops, 0);

    auto retried = shared.ref();
    EXPECT_TRUE(retried);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(shared.users(), 1);
  }

}  // namespace
