/*
 * Watches a PulseAudio server from a loop thread and keeps a line of text for each event. The
 * constructor blocks while the callbacks run in turn: on_state subscribes once the context is
 * ready, then on_subscribed sets ready_ and done_ and wakes it. The loop's lock covers those two
 * flags during the wait, while mutex_ guards events_, which the test's thread reads as the loop
 * thread adds to it.
 */
#include "support/server_events.h"

#include <pulse/context.h>
#include <pulse/subscribe.h>

namespace test_support {

  server_events::server_events(): loop_(pa_threaded_mainloop_new()) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "veltrane-test-observer");
    pa_context_set_state_callback(context_, &server_events::on_state, this);
    pa_context_set_subscribe_callback(context_, &server_events::on_event, this);
    // Held before the loop starts, so no callback can signal before the wait below, which releases
    // the lock while it sleeps.
    pa_threaded_mainloop_lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 &&
        pa_threaded_mainloop_start(loop_) == 0) {
      while (!done_) {
        pa_threaded_mainloop_wait(loop_);
      }
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  server_events::~server_events() {
    pa_threaded_mainloop_lock(loop_);
    pa_context_disconnect(context_);
    pa_threaded_mainloop_unlock(loop_);
    // Called without the lock: it joins the loop thread, which may need the lock to finish.
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  void server_events::on_state(pa_context *context, void *self) {
    auto &observer = *static_cast<server_events *>(self);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY: {
        auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
        pa_operation *op = pa_context_subscribe(context, mask, &server_events::on_subscribed, self);
        if (op) {
          pa_operation_unref(op);
        }
        break;
      }
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        observer.done_ = true;
        pa_threaded_mainloop_signal(observer.loop_, 0);
        break;
      default:
        break;
    }
  }

  void server_events::on_subscribed(pa_context *, int success, void *self) {
    auto &observer = *static_cast<server_events *>(self);
    observer.ready_ = success != 0;
    observer.done_ = true;
    pa_threaded_mainloop_signal(observer.loop_, 0);
  }

  void server_events::on_event(pa_context *, pa_subscription_event_type_t type, std::uint32_t, void *self) {
    auto &observer = *static_cast<server_events *>(self);
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // The subscription mask admits server and sink events, so whatever is not the server is a
    // sink.
    std::string what = facility == PA_SUBSCRIPTION_EVENT_SERVER ? "server" : "sink";
    what += kind == PA_SUBSCRIPTION_EVENT_NEW ? " new" : kind == PA_SUBSCRIPTION_EVENT_REMOVE ? " remove" : " change";
    std::lock_guard lock(observer.mutex_);
    observer.events_.push_back(what);
  }

  std::vector<std::string> server_events::events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

}  // namespace test_support
