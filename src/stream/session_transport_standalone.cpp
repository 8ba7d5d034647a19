// The session side of the transport while the host has no shared transport
// context: no control stream and no media sockets, so no first ping can
// arrive. A session then lives until it is stopped or its ping deadline
// passes, exactly as one whose client never pings.
#include "stream/session_transport.h"

#include "foundation/logging.h"

namespace stream {

  namespace {
    // Stands in for waiting for the first ping: returns when the session
    // stops or the ping deadline passes.
    void wait_for_stop_or_ping_deadline(session_t &session) {
      while (session::state(session) == session_state_e::STARTING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto left = session.ping_deadline - std::chrono::steady_clock::now();
      // Both threads wait on the one event: a thread that takes the value puts it back.
      if (left > std::chrono::steady_clock::duration::zero() && session.shutdown_event->take(left)) {
        session.shutdown_event->set(true);
      }
    }
  }  // namespace

  int attach_to_transport(session_t &) {
    return 0;
  }

  void session_video_thread(session_t &session) {
    wait_for_stop_or_ping_deadline(session);
    session::request_stop(session);
    // Nothing holds the session on a control stream.
    session.control_done.set(true);
  }

  void session_audio_thread(session_t &session) {
    wait_for_stop_or_ping_deadline(session);
    session::request_stop(session);
  }

}  // namespace stream
