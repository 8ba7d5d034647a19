#pragma once
// Records the server's own account of what changed, in the order it happened:
// "server change" (the default sink among others), "sink new", "sink remove".

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>

#include <mutex>
#include <string>
#include <vector>

namespace test_support {

  class server_events {
  public:
    // Connects to the default server and subscribes; ready() tells whether that worked.
    server_events();
    ~server_events();
    server_events(const server_events &) = delete;
    server_events &operator=(const server_events &) = delete;

    bool ready() const { return ready_; }
    std::vector<std::string> events();

  private:
    static void on_state(pa_context *context, void *self);
    static void on_event(pa_context *context, pa_subscription_event_type_t type, std::uint32_t index, void *self);
    static void on_subscribed(pa_context *context, int success, void *self);

    pa_threaded_mainloop *loop_;
    pa_context *context_ = nullptr;
    bool ready_ = false;
    bool done_ = false;
    std::mutex mutex_;
    std::vector<std::string> events_;
  };

}  // namespace test_support
