#pragma once
// One browser stream after a successful "attach": prepares the host like a
// native launch (display, encoder probe, application), announces the stream
// with "ready", forwards the capture threads' video and audio as media
// records, feeds the browser's input to the host's input handling, answers
// the gateway's control messages and tears everything down when it ends.
// It waits on nothing: each pass of its loop takes what has arrived and
// sleeps 1 ms. It keeps the capture reservation; the accept loop frees it
// after joining the session thread.

#include "browser/bridge_worker.h"
#include "browser/control_state.h"

#include <atomic>

namespace browser {

  // What the session uses of the hosting service.
  struct session_host {
    const std::atomic<bool> &stopping;
    std::atomic<bool> &session_finished;  // set as the session's last act
    control_state &control;  // the ticket (read once) and the clipboard fields
  };

  // Body of the session thread; lets no exception escape.
  void run_stream_session(session_host host, bridge_socket socket, wire::settings settings, login signin) noexcept;

}  // namespace browser
