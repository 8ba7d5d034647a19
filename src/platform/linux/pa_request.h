#pragma once
// One request to the sound server, waited for on the caller's thread: issue it
// under the loop lock, sleep on its alarm until the completion has rung it.

#include "platform/linux/pa_loop.h"
#include "foundation/alarm.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace platf::pa {

  using request_alarm = safe::alarm_raw_t<int>;

  inline safe::alarm_t<int> make_alarm() {
    return safe::make_alarm<int>();
  }

  // A request that the connection drops (the server went away) is cancelled without its
  // completion ever running; ringing here keeps its caller from waiting forever.
  inline void ring_on_cancel(pa_operation *op, void *alarm) {
    if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
      static_cast<request_alarm *>(alarm)->ring(-1);
    }
  }

  // issue() runs under the loop lock and returns the operation, or null when PulseAudio
  // refused to issue the request; then nothing is waited for and the result is empty.
  template <class Issue>
  std::optional<int> wait_for_request(loop_t &loop, request_alarm &alarm, Issue &&issue) {
    pa_operation *op;
    {
      auto guard = loop.lock();
      op = issue();
      if (!op) {
        return std::nullopt;
      }
      pa_operation_set_state_callback(op, &ring_on_cancel, &alarm);
    }
    loop.wakeup();
    alarm.wait();
    {
      // Taking the lock also waits until the dispatch that rang the alarm has finished.
      auto guard = loop.lock();
      pa_operation_set_state_callback(op, nullptr, nullptr);
      pa_operation_unref(op);
    }
    return alarm.status().value_or(-1);
  }

  // Module index on success, all ones (-1 as int) on failure.
  inline void index_completion(pa_context *, std::uint32_t index, void *alarm) {
    static_cast<request_alarm *>(alarm)->ring(static_cast<int>(index));
  }

  inline void success_completion(pa_context *, int success, void *alarm) {
    static_cast<request_alarm *>(alarm)->ring(success ? 0 : 1);
  }

  // Requests that need more than a status pass a callable as user data.
  template <class F>
  void forward_sink_info(pa_context *, const pa_sink_info *info, int eol, void *callable) {
    if (info && eol != 0) {
      return;
    }
    (*static_cast<F *>(callable))(info, eol);
  }

  template <class F>
  void forward_server_info(pa_context *, const pa_server_info *info, void *callable) {
    (*static_cast<F *>(callable))(info);
  }

}  // namespace platf::pa
