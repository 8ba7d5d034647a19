/*
 * Limits concurrent transfers to a fixed number of slots, with a first-come queue for clients that
 * hold none. A request ends in its callback, with a slot or with null when refused, expired or
 * stopped. A slot returned by destruction or by yielding passes to the front waiter. Counts and
 * queue change under the gate's mutex, but callbacks run after it is released, so they may call
 * the gate again. The gate must be owned by a shared_ptr.
 */
#include "transfer/transfer_gate.h"

#include <algorithm>

namespace file_transfer {

  transfer_slot::transfer_slot(std::shared_ptr<transfer_gate> gate, std::string client) noexcept:
      gate_(std::move(gate)), client_(std::move(client)) {}

  transfer_slot::~transfer_slot() {
    if (!held_) {
      return;
    }
    std::deque<transfer_gate::waiter> granted;
    {
      std::lock_guard lock(gate_->mutex_);
      gate_->give_back(client_, granted);
    }
    gate_->grant(granted);
  }

  // True means that the slot is no longer held and the caller must stop using it.
  bool transfer_slot::yield_to_waiter(bool behind_floor) {
    if (!held_) {
      return true;
    }
    std::deque<transfer_gate::waiter> granted;
    {
      std::lock_guard lock(gate_->mutex_);
      // A client's last slot is kept unless behind_floor is set. If one client holds both of 2
      // slots while another waits, it gives up one and then keeps the other.
      if (gate_->waiting_.empty() || (gate_->held_[client_] <= 1 && !behind_floor)) {
        return false;
      }
      gate_->give_back(client_, granted);
    }
    // Keeps the destructor from returning the same slot a second time.
    held_ = false;
    gate_->grant(granted);
    return true;
  }

  transfer_gate::transfer_gate(int capacity, boost::asio::any_io_executor timers, std::chrono::steady_clock::duration longest_wait):
      capacity_(capacity), timers_(std::move(timers)), longest_wait_(longest_wait) {}

  void transfer_gate::request(const std::string &client, slot_callback then) {
    bool granted_now = false;
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        // A free slot goes to a newcomer only when nobody is waiting, so the queue cannot be
        // overtaken.
        if (in_use_ < capacity_ && waiting_.empty()) {
          ++in_use_;
          ++held_[client];
          granted_now = true;
        }
        else {
          // A client with a slot, or one already waiting, does not queue: the
          // queue is for clients that have none.
          bool holds = held_.count(client) > 0;
          bool queued = std::any_of(waiting_.begin(), waiting_.end(), [&](const waiter &w) { return w.client == client; });
          if (!holds && !queued && waiting_.size() < most_waiting) {
            auto ticket = next_ticket_++;
            auto timer = std::make_unique<boost::asio::steady_timer>(timers_);
            timer->expires_after(longest_wait_);
            // The handler holds a weak pointer, so a pending timer does not keep the gate alive.
            // It looks its waiter up by ticket, because the entry may have left the queue by then.
            timer->async_wait([weak = weak_from_this(), ticket](const boost::system::error_code &error) {
              if (auto gate = weak.lock(); gate && !error) {
                gate->expire(ticket);
              }
            });
            waiting_.push_back({ticket, client, std::move(then), std::move(timer)});
            return;
          }
        }
      }
    }
    then(granted_now ? std::make_unique<transfer_slot>(shared_from_this(), client) : nullptr);
  }

  void transfer_gate::stop() {
    std::deque<waiter> refused;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      // Emptying the queue under the lock means that a timer firing later finds no ticket, so no
      // callback runs twice.
      refused.swap(waiting_);
    }
    for (auto &w : refused) {
      w.timer.reset();
      try {
        w.then(nullptr);
      }
      catch (...) {
      }
    }
  }

  int transfer_gate::in_use() {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

  bool transfer_gate::has_waiters() {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
  }

  void transfer_gate::give_back(const std::string &client, std::deque<waiter> &granted) {
    --in_use_;
    // The entry goes away at zero because request treats its mere presence as holding a slot.
    if (auto found = held_.find(client); found != held_.end() && --found->second <= 0) {
      held_.erase(found);
    }
    pass_on(granted);
  }

  void transfer_gate::pass_on(std::deque<waiter> &granted) {
    if (stopped_ || waiting_.empty() || in_use_ >= capacity_) {
      return;
    }
    // The slot is counted for the waiter while the lock is still held, so no other request can
    // take it before grant runs the callback.
    ++in_use_;
    ++held_[waiting_.front().client];
    granted.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }

  void transfer_gate::expire(std::uint64_t ticket) {
    std::deque<waiter> expired;
    {
      std::lock_guard lock(mutex_);
      auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const waiter &w) { return w.ticket == ticket; });
      if (found == waiting_.end()) {
        return;
      }
      // Moved out before erasing, so the callback outlives its queue entry and can run without the
      // lock.
      expired.push_back(std::move(*found));
      waiting_.erase(found);
    }
    try {
      expired.front().then(nullptr);
    }
    catch (...) {
    }
  }

  void transfer_gate::grant(std::deque<waiter> &granted) {
    for (auto &w : granted) {
      // Ends the wait's timer; its handler finds the ticket gone.
      w.timer.reset();
      try {
        w.then(std::make_unique<transfer_slot>(shared_from_this(), w.client));
      }
      catch (...) {
      }
    }
  }

}  // namespace file_transfer
