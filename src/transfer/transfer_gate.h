#pragma once
// A pool of transfer slots shared fairly between clients. A client may hold
// several slots only while nobody else waits; a client that holds none waits
// its turn for a bounded time instead of being refused at once. A freed or
// yielded slot goes straight to the first waiter, so the client that gave it
// up cannot take it back with its own retry.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace file_transfer {

  class transfer_gate;

  // One held slot; given back (or on to the first waiter) when destroyed.
  class transfer_slot {
  public:
    transfer_slot(std::shared_ptr<transfer_gate> gate, std::string client) noexcept;
    transfer_slot(const transfer_slot &) = delete;
    transfer_slot &operator=(const transfer_slot &) = delete;
    ~transfer_slot();

    // While another client waits: gives the slot to it when this client holds
    // more than one slot, or when `behind_floor` says this request is too
    // slow to keep one. True when the slot is gone.
    bool yield_to_waiter(bool behind_floor);

  private:
    std::shared_ptr<transfer_gate> gate_;
    std::string client_;
    bool held_ = true;
  };
  using slot_ptr = std::unique_ptr<transfer_slot>;

  // Called exactly once: with a slot, or empty when the request is refused
  // (its client already holds a slot, too many wait, the wait ran out, or
  // the gate stopped).
  using slot_callback = std::function<void(slot_ptr)>;

  class transfer_gate: public std::enable_shared_from_this<transfer_gate> {
  public:
    static constexpr std::size_t most_waiting = 32;

    // Waits expire on `timers`.
    transfer_gate(int capacity, boost::asio::any_io_executor timers, std::chrono::steady_clock::duration longest_wait);

    // May call `then` before it returns; otherwise later, on the thread that
    // frees a slot or on the timers' executor, never with the gate's lock held.
    void request(const std::string &client, slot_callback then);

    // Refuses every waiter now and every later request.
    void stop();

    int in_use();
    bool has_waiters();

  private:
    friend class transfer_slot;

    struct waiter {
      std::uint64_t ticket;
      std::string client;
      slot_callback then;
      std::unique_ptr<boost::asio::steady_timer> timer;
    };

    // Both with `mutex_` held; the caller calls the waiter's callback once it
    // has let go of the lock.
    void give_back(const std::string &client, std::deque<waiter> &granted);
    void pass_on(std::deque<waiter> &granted);
    void expire(std::uint64_t ticket);
    void grant(std::deque<waiter> &granted);

    const int capacity_;
    const boost::asio::any_io_executor timers_;
    const std::chrono::steady_clock::duration longest_wait_;
    std::mutex mutex_;
    int in_use_ = 0;
    std::map<std::string, int> held_;
    std::deque<waiter> waiting_;
    std::uint64_t next_ticket_ = 0;
    bool stopped_ = false;
  };

}  // namespace file_transfer
