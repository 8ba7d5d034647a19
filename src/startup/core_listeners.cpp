#include "startup/core_listeners.h"

#include "confighttp/web_ui_server.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "pairing/pairing_servers.h"
#include "stream/rtsp_stream.h"

namespace {
  struct core_listener {
    void (*server)();
    int port_offset;  // of the port named in failure reports
  };

  // The server each thread runs.
  const core_listener pairing_listener {pairhttp::start, -5};
  const core_listener web_ui_listener {confighttp::start, 1};
  const core_listener rtsp_listener {rtsp_stream::start, 21};

  std::thread start_core_listener(const core_listener &listener, const safe::mail_event_t<bool> &shutdown_event) {
    return std::thread {core_thread_wrapper, listener.server, listener.port_offset, shutdown_event};
  }
}  // namespace

void core_thread_wrapper(void (*server)(), int port_offset, safe::mail_event_t<bool> shutdown_event) {
  try {
    server();
  } catch (const std::exception &error) {
    if (host_supervision::shutdown_requested()) {
      return;
    }
    auto port = net::offset_port(port_offset);
    host_supervision::report_listener_failed(port, error.what());
    BOOST_LOG(fatal_log) << "Transport failed on port " << port << ": " << error.what();
    shutdown_event->set(true);
  }
}

void start_core_listeners(core_listener_threads &threads, const safe::mail_event_t<bool> &shutdown_event) {
  threads.pairing = start_core_listener(pairing_listener, shutdown_event);
  threads.web_ui = start_core_listener(web_ui_listener, shutdown_event);
  threads.rtsp = start_core_listener(rtsp_listener, shutdown_event);
}

void core_listener_threads::join_all() {
  for (auto *thread : {&pairing, &web_ui, &rtsp}) {
    if (thread->joinable()) {
      thread->join();
    }
  }
}
