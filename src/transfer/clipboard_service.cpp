#include "transfer/clipboard_service.h"

#include "transfer/clipboard_envelope.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace clipboard {

  namespace {
    constexpr auto idle_wake = std::chrono::milliseconds(25);

    struct answer {
      int status = 503;
      std::string body;
    };
  }  // namespace

  struct service::impl {
    struct job {
      std::string envelope;
      std::shared_ptr<session> owner;
      std::optional<route> forwarding;
      reply_function reply;
    };

    std::unique_ptr<backend> platform;
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, std::weak_ptr<session>, std::less<>> sessions;
    std::map<std::string, route, std::less<>> routes;
    std::optional<job> queued;
    bool in_flight = false;
    std::atomic<bool> stopping {false};
    std::once_flag stop_once;
    std::thread worker;

    void run();
    answer process(const job &work);
    answer forward(const route &forwarding, const std::string &envelope);
    answer paste(session &owner, const std::string &envelope);

    bool serves(const session &owner) const {
      return !stopping && owner.current_state() == session_state::active;
    }

    // Under the mutex: the owner and the route of a session id, and the
    // status that refuses an envelope for that id, 0 when none does.
    int refusal_for(std::string_view id, std::shared_ptr<session> &owner, std::optional<route> &forwarding) const {
      if (auto found = sessions.find(id); found != sessions.end()) {
        owner = found->second.lock();
      }
      if (auto found = routes.find(id); found != routes.end()) {
        forwarding = found->second;
      }
      if (stopping) {
        return 503;
      }
      if ((!owner || owner->current_state() != session_state::active) && !(forwarding && forwarding->alive())) {
        return 403;
      }
      return 0;
    }
  };

  void service::impl::run() {
    std::unique_lock lock(mutex);
    while (true) {
      const auto deadline = std::chrono::steady_clock::now() + idle_wake;
      wake.wait_until(lock, deadline, [this] { return stopping || queued; });
      if (queued) {
        // A job waiting in the slot is taken even when stopping: it is
        // answered like any other, and refused there.
        auto work = std::move(*queued);
        queued.reset();
        lock.unlock();
        answer result;
        try {
          result = process(work);
        }
        catch (...) {
          result = {503, {}};
        }
        lock.lock();
        in_flight = false;
        lock.unlock();
        try {
          work.reply(result.status, std::move(result.body));
        }
        catch (...) {
        }
        work = {};  // the reply and the session go outside the lock
        lock.lock();
        continue;
      }
      if (stopping) {
        break;
      }
      lock.unlock();
      if (platform) {
        platform->reap();
      }
      lock.lock();
    }
    lock.unlock();
    if (platform) {
      platform->stop_all();
    }
  }

  answer service::impl::process(const job &work) {
    if (work.forwarding) {
      return forward(*work.forwarding, work.envelope);
    }
    if (!work.owner) {
      return {403, {}};
    }
    return paste(*work.owner, work.envelope);
  }

  answer service::impl::forward(const route &forwarding, const std::string &envelope) {
    if (stopping || !forwarding.alive()) {
      return {403, {}};
    }
    auto [status, body] = forwarding.forward(envelope);
    // The guest's answer is passed on only while its session lives, and only
    // when it can be a receipt.
    if (stopping || !forwarding.alive() || body.size() > forwarded_body_limit) {
      return {403, {}};
    }
    return {status, std::move(body)};
  }

  answer service::impl::paste(session &owner, const std::string &envelope) {
    if (!serves(owner)) {
      return {403, {}};
    }
    auto plaintext = open_request(owner, envelope);
    if (!plaintext) {
      return {403, {}};
    }
    if (plaintext->size() < sequence_size) {
      throw std::runtime_error("Invalid clipboard sequence");
    }
    const auto sequence = read_sequence(plaintext->view());
    std::uint32_t result;
    if (auto refusal = refusal_of(owner, plaintext->view())) {
      result = offer_result(*refusal);
    }
    else if (!platform) {
      result = offer_result(receipt_status::unsupported);
    }
    else {
      result = platform->offer_text(plaintext->view().substr(sequence_size), [this, &owner] { return !serves(owner); });
    }
    plaintext->wipe();
    if (!serves(owner)) {
      return {403, {}};  // the stream ended meanwhile: nobody is left to paste
    }
    const auto status = result_status(result);
    const auto gesture = status == receipt_status::ready ? result_gesture(result) : paste_gesture::ctrl_v;
    return {200, seal_receipt(owner, envelope_kind::receipt, make_receipt_plaintext(sequence, status, gesture))};
  }

  service::service(std::unique_ptr<backend> platform_backend): impl_(std::make_shared<impl>()) {
    impl_->platform = std::move(platform_backend);
    // The worker holds the state too: a reply that drops the last service
    // reference on the worker must not free what the worker still runs on.
    impl_->worker = std::thread([state = impl_] { state->run(); });
  }

  service::~service() {
    stop();
  }

  void service::stop() {
    std::call_once(impl_->stop_once, [this] {
      auto &state = *impl_;
      {
        std::lock_guard lock(state.mutex);
        state.stopping = true;
        for (auto &[id, entry] : state.sessions) {
          if (auto owner = entry.lock()) {
            owner->close();
          }
        }
        state.wake.notify_all();
      }
      if (state.worker.get_id() == std::this_thread::get_id()) {
        // Stopped from one of its own replies: the worker leaves its loop
        // next and lets go of the back-end itself.
        state.worker.detach();
        return;
      }
      if (state.worker.joinable()) {
        state.worker.join();
      }
      state.platform.reset();
    });
  }

  void service::submit(std::string envelope, reply_function reply) {
    if (!request_size_acceptable(envelope.size()) || envelope.compare(0, magic_size, request_magic) != 0) {
      reply(400, {});
      return;
    }
    auto &state = *impl_;
    int status;
    {
      std::lock_guard lock(state.mutex);
      const auto id = std::string_view(envelope).substr(id_offset, session_id_size);
      std::shared_ptr<session> owner;
      std::optional<route> forwarding;
      status = state.refusal_for(id, owner, forwarding);
      if (status == 0 && state.in_flight) {
        status = 409;
      }
      if (status == 0) {
        state.in_flight = true;
        state.queued = impl::job {std::move(envelope), std::move(owner), std::move(forwarding), std::move(reply)};
        state.wake.notify_all();
        return;
      }
    }
    reply(status, {});
  }

  int service::head_refusal(std::string_view head) const {
    static_assert(head_size == id_offset + session_id_size);
    if (head.size() < head_size || head.substr(0, magic_size) != request_magic) {
      return 400;
    }
    auto &state = *impl_;
    std::shared_ptr<session> owner;
    std::optional<route> forwarding;
    int status;
    {
      std::lock_guard lock(state.mutex);
      status = state.refusal_for(head.substr(id_offset, session_id_size), owner, forwarding);
    }
    return status;  // the owner and the route go outside the lock
  }

  std::shared_ptr<session> service::open_session(std::string_view secret, std::string_view id) {
    if (id.size() != session_id_size) {
      return nullptr;
    }
    auto made = std::make_shared<session>(secret, id);
    auto &state = *impl_;
    std::lock_guard lock(state.mutex);
    std::erase_if(state.sessions, [](const auto &entry) { return entry.second.expired(); });
    if (state.stopping || state.sessions.size() >= table_limit || state.routes.contains(id) || state.sessions.contains(id)) {
      return nullptr;
    }
    state.sessions.emplace(std::string(id), made);
    return made;
  }

  bool service::add_route(std::string_view id, std::int32_t owner, std::function<bool()> alive, forward_function forward) {
    if (id.size() != session_id_size) {
      return false;
    }
    auto &state = *impl_;
    std::lock_guard lock(state.mutex);
    std::erase_if(state.routes, [owner](const auto &entry) { return entry.second.owner == owner || !entry.second.alive(); });
    if (state.stopping || !alive || !forward || !alive() || state.sessions.contains(id) || state.routes.contains(id) ||
        state.routes.size() >= table_limit) {
      return false;
    }
    state.routes.emplace(std::string(id), route {owner, std::move(alive), std::move(forward)});
    return true;
  }

  namespace {
    std::mutex &slot_mutex() {
      static std::mutex mutex;
      return mutex;
    }

    std::shared_ptr<service> &slot() {
      static std::shared_ptr<service> running;
      return running;
    }
  }  // namespace

  std::shared_ptr<service> current_service() {
    std::lock_guard lock(slot_mutex());
    return slot();
  }

  std::shared_ptr<service> start_service() {
    std::lock_guard lock(slot_mutex());
    if (!slot()) {
      slot() = std::make_shared<service>(make_backend());
    }
    return slot();
  }

  void stop_service() {
    std::shared_ptr<service> stopped;
    {
      std::lock_guard lock(slot_mutex());
      stopped = std::move(slot());
    }
    if (stopped) {
      stopped->stop();
    }
  }

}  // namespace clipboard
