// The transfer slots' gate: who gets a slot, who waits, and when a wait ends.
#include "transfer/transfer_gate.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

  // What each request of a test got, by its label.
  class outcomes {
  public:
    file_transfer::slot_callback keep(const std::string &label) {
      return [this, label](file_transfer::slot_ptr slot) {
        std::lock_guard lock(mutex_);
        answered_[label] = slot != nullptr;
        if (slot) {
          slots_[label] = std::move(slot);
        }
        changed_.notify_all();
      };
    }

    // True: granted, false: refused; nothing while the request still waits.
    std::optional<bool> answer(const std::string &label) {
      std::lock_guard lock(mutex_);
      auto found = answered_.find(label);
      return found == answered_.end() ? std::nullopt : std::optional<bool>(found->second);
    }

    std::optional<bool> await(const std::string &label) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 60s, [&] { return answered_.count(label) > 0; });
      auto found = answered_.find(label);
      return found == answered_.end() ? std::nullopt : std::optional<bool>(found->second);
    }

    file_transfer::transfer_slot &slot(const std::string &label) {
      std::lock_guard lock(mutex_);
      return *slots_.at(label);
    }

    void release(const std::string &label) {
      file_transfer::slot_ptr slot;
      {
        std::lock_guard lock(mutex_);
        slot = std::move(slots_.at(label));
      }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, bool> answered_;
    std::map<std::string, file_transfer::slot_ptr> slots_;
  };

  struct gate_fixture {
    explicit gate_fixture(std::chrono::steady_clock::duration wait = 60s):
        gate(std::make_shared<file_transfer::transfer_gate>(2, timers.get_executor(), wait)) {}
    ~gate_fixture() {
      gate->stop();
      timers.join();
    }

    void ask(const std::string &client, const std::string &label) { gate->request(client, got.keep(label)); }

    boost::asio::thread_pool timers {1};
    std::shared_ptr<file_transfer::transfer_gate> gate;
    outcomes got;
  };

}  // namespace

TEST(TransferGate, AClientAloneMayTakeBothSlotsButNeverQueues) {
  gate_fixture f;
  f.ask("a", "a1");
  f.ask("a", "a2");
  EXPECT_EQ(f.got.answer("a1"), true);
  EXPECT_EQ(f.got.answer("a2"), true);
  // A client that holds a slot is refused at once rather than queued.
  f.ask("a", "a3");
  EXPECT_EQ(f.got.answer("a3"), false);
  // Another waits, once, and gets the next slot that is freed.
  f.ask("b", "b1");
  f.ask("b", "b2");
  EXPECT_EQ(f.got.answer("b1"), std::nullopt);
  EXPECT_EQ(f.got.answer("b2"), false);
  f.got.release("a1");
  EXPECT_EQ(f.got.answer("b1"), true);
  EXPECT_EQ(f.gate->in_use(), 2);
  // A freed slot is not taken past a waiter either.
  f.ask("c", "c1");
  f.ask("d", "d1");
  f.got.release("a2");
  EXPECT_EQ(f.got.answer("c1"), true);
  EXPECT_EQ(f.got.answer("d1"), std::nullopt);
}

TEST(TransferGate, ASecondSlotOrASlowRequestYieldsOnlyToAWaiter) {
  gate_fixture f;
  f.ask("a", "a1");
  f.ask("a", "a2");
  // Nobody waits: nothing to yield to, however slow.
  EXPECT_FALSE(f.got.slot("a1").yield_to_waiter(true));
  f.ask("b", "b1");
  EXPECT_TRUE(f.got.slot("a1").yield_to_waiter(false));  // a held two
  EXPECT_EQ(f.got.answer("b1"), true);
  f.ask("c", "c1");
  EXPECT_FALSE(f.got.slot("a2").yield_to_waiter(false));  // a's only one, in time
  EXPECT_TRUE(f.got.slot("a2").yield_to_waiter(true));  // behind the floor
  EXPECT_EQ(f.got.answer("c1"), true);
  // A yielded slot is gone: releasing it later frees nothing twice.
  f.ask("d", "d1");
  f.got.release("a1");
  f.got.release("a2");
  EXPECT_EQ(f.got.answer("d1"), std::nullopt);
  EXPECT_EQ(f.gate->in_use(), 2);
}

TEST(TransferGate, WaitsEndAfterTheLongestWaitAndAtTheStop) {
  gate_fixture f(200ms);
  f.ask("a", "a1");
  f.ask("b", "b1");
  f.ask("c", "c1");
  f.ask("d", "d1");
  EXPECT_EQ(f.got.await("c1"), false);
  EXPECT_EQ(f.got.await("d1"), false);
  EXPECT_FALSE(f.gate->has_waiters());

  std::vector<std::string> waiters;
  for (std::size_t n = 0; n <= file_transfer::transfer_gate::most_waiting; ++n) {
    waiters.push_back("w" + std::to_string(n));
    f.ask(waiters.back(), waiters.back());
  }
  // The queue is bounded: the one past it is refused at once.
  EXPECT_EQ(f.got.answer(waiters.back()), false);
  f.gate->stop();
  EXPECT_EQ(f.got.answer(waiters.front()), false);
  f.got.release("a1");
  EXPECT_EQ(f.got.answer(waiters[1]), false);
  f.ask("e", "e1");
  EXPECT_EQ(f.got.answer("e1"), false);
}
