#include "foundation/config.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/supervision_state.h"

#include <chrono>
#include <thread>

namespace host_supervision {

  using detail::state;

  namespace detail {
    int listener_bit_of_port(int port) {
      const int base = config::host.port;
      if (port == base - 5) return listener_bit::pairing_https;
      if (port == base) return listener_bit::pairing_http;
      if (port == base + 1) return listener_bit::web_ui_https;
      if (port == base + 21) return listener_bit::rtsp;
      return 0;
    }
  }  // namespace detail

  void report_application_ready(bool ready) {
    state().application_ready = ready;
    if (!is_supervised()) {
      return;
    }
    if (!send_supervisor_message({{"event", "application_ready"}, {"ready", ready}}, 2000)) {
      state().application_ready = false;
      state().channel_lost = true;
    }
  }

  void report_intent(std::string_view action) {
    if (!is_supervised()) {
      return;
    }
    int status = action == "stop" ? 90 : action == "restart" ? 91 : 0;
    if (status == 0) {
      return;
    }
    int none = 0;
    if (!state().intent_exit_status.compare_exchange_strong(none, status)) {
      return;
    }
    if (!send_supervisor_message({{"event", "intent"}, {"action", action}}, 250)) {
      BOOST_LOG(warning_log) << "Could not flush supervisor " << action << " intent; using exit status " << status;
    }
  }

  void report_listener_failed(int port, std::string_view error) {
    state().listener_failure = true;
    state().listener_bits &= ~detail::listener_bit_of_port(port);
    if (is_supervised()) {
      send_supervisor_message({{"event", "listener_failed"}, {"port", port}, {"error", error.substr(0, 2048)}}, 100);
    }
  }

  void mark_listener_listening(int port) {
    state().listener_bits |= detail::listener_bit_of_port(port);
  }

  bool core_ready() {
    return state().listener_bits == listener_bit::all && !shutdown_requested();
  }

  bool wait_for_core_listeners() {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    for (;;) {
      if (core_ready()) {
        return true;
      }
      if (shutdown_requested() || state().channel_lost) {
        return false;
      }
      if (clock::now() - start >= std::chrono::seconds {10}) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {25});
    }
    BOOST_LOG(error_log) << "Core listeners did not become ready within 10 seconds";
    state().listener_failure = true;
    detail::raise_process_shutdown();
    return false;
  }

  int supervision_exit_code(int fallback) {
    if (int intent = state().intent_exit_status; intent != 0) {
      return intent;
    }
    if (fallback != 0) {
      return fallback;
    }
    return state().listener_failure ? 1 : 0;
  }

}  // namespace host_supervision
