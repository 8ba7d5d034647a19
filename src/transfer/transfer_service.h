#pragma once
// The transfer service as the pairing HTTPS server owns it: the two transfer
// workers every transfer job runs on, the slot gate shared by native and
// browser requests, both stores, the 60-second maintenance cycle, and the
// process-wide handler slot through which the browser bridge submits.

#include "transfer/download_store.h"
#include "transfer/transfer_gate.h"
#include "transfer/transfer_protocol.h"
#include "transfer/upload_journal.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace file_transfer {

  inline constexpr std::int32_t transfer_slot_count = 2;
  // How long a request that found every slot taken waits for one.
  inline constexpr std::chrono::seconds longest_slot_wait {60};

  // Shared by the server, every request holding a slot and the pending
  // timer wait, so late continuations can still read `stopping`. Bodies that
  // arrive over the network for long (one-shot uploads and chunks) and the
  // requests that are whole (the rest, native and browser) have slots of
  // their own, so a slow upload never holds back a listing or a "create".
  struct upload_slots {
    explicit upload_slots(const boost::asio::any_io_executor &timers);

    std::shared_ptr<transfer_gate> uploads;
    std::shared_ptr<transfer_gate> requests;
    std::atomic<bool> stopping {false};
  };

  using reply_callback = std::function<void(int status, nlohmann::json body)>;
  using request_handler = std::function<void(std::string owner, browser::files::request request, reply_callback reply)>;

  // What the pairing HTTPS server holds for the transfer service. Members are
  // destroyed workers first (joined), then the timer, then both stores.
  class transfer_host {
  public:
    transfer_host();
    transfer_host(const transfer_host &) = delete;
    transfer_host &operator=(const transfer_host &) = delete;

    void post_job(std::function<void()> job);

    // The server's destruction, in order: no more browser submissions, the
    // gate stops, the timer's wait ends; then, once the listener is stopped,
    // the workers run what is queued and are joined.
    void begin_stop() noexcept;
    void join_workers() noexcept;

    std::shared_ptr<upload_slots> slots;
    upload_journal journal;
    download_store store;
    std::unique_ptr<boost::asio::steady_timer> maintenance_timer;

  private:
    boost::asio::thread_pool workers_;
  };

  // The process-wide slot; calls run with its mutex held.
  struct handler_slot {
    std::mutex mutex;
    request_handler handler;
  };
  handler_slot &registered_handler();

  // Swaps the callable into the slot under its mutex; the previous one is
  // destroyed after the mutex is released.
  void install_handler(request_handler handler);

  void request_entry(transfer_host &host, std::string owner, browser::files::request request, reply_callback reply);
  void admit_request(transfer_host &host, std::string owner, browser::files::request request, reply_callback reply);

  // Installs request_entry bound to the host and starts the maintenance
  // cycle on the server's event loop.
  void start_transfer_service(transfer_host &host, boost::asio::io_context &event_loop);

  void arm_maintenance_timer(transfer_host &host);
  void maintenance_timer_fired(transfer_host &host, const std::shared_ptr<upload_slots> &slots, const boost::system::error_code &error);
  void maintenance_tick(transfer_host &host) noexcept;

  // True while the host starts or stops: transfers are refused then.
  bool host_starting_or_stopping();

}  // namespace file_transfer

namespace browser {

  // What the browser bridge calls: the slot's callable under the slot's
  // mutex, or 503 {"status": "error", "error": "Host transfer service is unavailable"}
  // when it is empty.
  void submit_transfer_request(const std::string &owner, files::request request, file_transfer::reply_callback reply);

}  // namespace browser
