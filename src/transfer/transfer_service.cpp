#include "transfer/transfer_service.h"

#include "transfer/transfer_names.h"

#include "foundation/host_supervision.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>

namespace file_transfer {

  namespace {

    constexpr auto maintenance_period = std::chrono::seconds(60);

    // One admitted browser request; it holds one slot until its answer is
    // ready. The slot is free before the answer leaves: a browser sends its
    // next request as soon as it has this one's answer.
    struct transfer_job {
      transfer_host *host;
      std::shared_ptr<upload_slots> slots;
      slot_ptr slot;
      std::string owner;
      browser::files::request request;
      job_settings settings;
      reply_callback reply;

      void run() {
        auto answer = answer_request();
        slot.reset();
        try {
          reply(answer.status, std::move(answer.body));
        }
        catch (...) {
        }
      }

      transfer_reply answer_request() noexcept {
        try {
          if (slots->stopping) {
            return error_reply(503, "Host is stopping");
          }
          return route_request(host->journal, host->store, owner, request, settings);
        }
        catch (...) {
          return error_reply(500, "Host could not verify the transfer");
        }
      }
    };

    std::chrono::steady_clock::time_point saturating_deadline() {
      auto now = std::chrono::steady_clock::now();
      if (now > std::chrono::steady_clock::time_point::max() - maintenance_period) {
        return std::chrono::steady_clock::time_point::max();
      }
      return now + maintenance_period;
    }

  }  // namespace

  upload_slots::upload_slots(const boost::asio::any_io_executor &timers):
      uploads(std::make_shared<transfer_gate>(transfer_slot_count, timers, longest_slot_wait)),
      requests(std::make_shared<transfer_gate>(transfer_slot_count, timers, longest_slot_wait)) {}

  bool host_starting_or_stopping() {
    return host_supervision::shutdown_requested() ||
           (host_supervision::supervision_guard_enabled() && !host_supervision::is_application_ready());
  }

  // The gates' waits expire on the workers, which exist before the gates.
  transfer_host::transfer_host(): workers_(transfer_slot_count) {
    slots = std::make_shared<upload_slots>(workers_.get_executor());
  }

  void transfer_host::post_job(std::function<void()> job) {
    boost::asio::post(workers_, std::move(job));
  }

  void transfer_host::begin_stop() noexcept {
    install_handler(nullptr);
    slots->stopping = true;
    // Pending waits would keep the workers from being joined.
    slots->uploads->stop();
    slots->requests->stop();
    if (maintenance_timer) {
      try {
        maintenance_timer->cancel();
      }
      catch (...) {
      }
    }
  }

  void transfer_host::join_workers() noexcept {
    workers_.join();
  }

  handler_slot &registered_handler() {
    static handler_slot slot;
    return slot;
  }

  void install_handler(request_handler handler) {
    auto &slot = registered_handler();
    {
      std::lock_guard lock(slot.mutex);
      std::swap(slot.handler, handler);
    }
    // `handler` now holds the previous callable, destroyed here outside the lock.
  }

  void request_entry(transfer_host &host, std::string owner, browser::files::request request, reply_callback reply) {
    admit_request(host, std::move(owner), std::move(request), std::move(reply));
  }

  void admit_request(transfer_host &host, std::string owner, browser::files::request request, reply_callback reply) {
    auto slots = host.slots;
    if (slots->stopping || host_starting_or_stopping()) {
      reply(503, error_reply(503, "Host is starting or stopping").body);
      return;
    }
    // The settings are the ones of the admission, also after a wait.
    auto settings = current_job_settings();
    auto gate = slots->requests;
    gate->request(owner, [&host, slots, owner, request = std::move(request), settings = std::move(settings),
                          reply = std::move(reply)](slot_ptr slot) mutable {
      if (!slot) {
        if (slots->stopping) {
          reply(503, error_reply(503, "Host is stopping").body);
        }
        else {
          reply(429, error_reply(429, "Host transfer service is busy; retry later").body);
        }
        return;
      }
      auto job = std::make_shared<transfer_job>(transfer_job {&host, slots, std::move(slot), std::move(owner), std::move(request),
                                                              std::move(settings), std::move(reply)});
      host.post_job([job] { job->run(); });
    });
  }

  void start_transfer_service(transfer_host &host, boost::asio::io_context &event_loop) {
    install_handler([&host](std::string owner, browser::files::request request, reply_callback reply) {
      request_entry(host, std::move(owner), std::move(request), std::move(reply));
    });
    host.maintenance_timer = std::make_unique<boost::asio::steady_timer>(event_loop);
    arm_maintenance_timer(host);
  }

  void arm_maintenance_timer(transfer_host &host) {
    host.maintenance_timer->expires_at(saturating_deadline());
    host.maintenance_timer->async_wait([&host, slots = host.slots](const boost::system::error_code &error) {
      maintenance_timer_fired(host, slots, error);
    });
  }

  void maintenance_timer_fired(transfer_host &host, const std::shared_ptr<upload_slots> &slots, const boost::system::error_code &error) {
    // The gate outlives the host: a late completion reads only the gate.
    if (error || slots->stopping) {
      return;
    }
    host.post_job([&host] { maintenance_tick(host); });
    arm_maintenance_timer(host);
  }

  void maintenance_tick(transfer_host &host) noexcept {
    auto settings = current_job_settings();
    {
      std::lock_guard lock(host.journal.mutex);
      try {
        // Only a journal that exists on disk is looked after: none is created here.
        auto marker = std::filesystem::path(settings.upload_root) / upload_state_directory_name / "format.json";
        if (host.journal.is_open() || std::filesystem::exists(marker)) {
          host.journal.open(settings.upload_root);
          host.journal.expire(now_seconds());
          host.journal.recount_names();
        }
      }
      catch (...) {
        host.journal.reset();
      }
    }
    {
      std::lock_guard lock(host.store.mutex);
      try {
        auto marker = std::filesystem::path(settings.download_state_dir) / "format";
        if (!settings.download_root.empty() && std::filesystem::exists(marker)) {
          host.store.open(settings.download_root, settings.download_state_dir);
          host.store.expire_snapshots();
        }
      }
      catch (...) {
        host.store.reset();
      }
    }
  }

}  // namespace file_transfer

namespace browser {

  void submit_transfer_request(const std::string &owner, files::request request, file_transfer::reply_callback reply) {
    auto &slot = file_transfer::registered_handler();
    std::lock_guard lock(slot.mutex);
    if (!slot.handler) {
      // The browser relay's own form of this refusal: "status" is the text "error".
      reply(503, {{"status", "error"}, {"error", "Host transfer service is unavailable"}});
      return;
    }
    slot.handler(owner, std::move(request), std::move(reply));
  }

}  // namespace browser
