#pragma once
// Reads and switches the host's X11 display mode through XRandR. Every query
// and every change opens its own connection under one process-wide lock and
// closes it again; nothing is kept between calls.

#include "display/x11_display_state.h"

#include <cstdint>
#include <mutex>
#include <string>

struct _XDisplay;

namespace host_display {

  // Held from before a connection opens until after it has closed.
  extern std::mutex x11_mode_mutex;

  // Xlib's error handler is process-wide: errors are told apart by the
  // connection of the session running on the thread they arrive on.
  extern thread_local _XDisplay *current_x11_display;
  extern thread_local bool x11_error_seen;

  // One open session with the X server: the held lock, the connection (none
  // when the environment refuses or the server cannot be reached) and the
  // error handler installed before this session's.
  class x11_session_guard {
  public:
    x11_session_guard();
    ~x11_session_guard();
    x11_session_guard(const x11_session_guard &) = delete;
    x11_session_guard &operator=(const x11_session_guard &) = delete;

    _XDisplay *connection() const { return display_; }
    // Keeps other clients out until the session ends.
    void grab();

  private:
    std::unique_lock<std::mutex> lock_;
    _XDisplay *display_ = nullptr;
    void (*previous_handler_)() = nullptr;  // Xlib's handler type, restored on release
    bool grabbed_ = false;
  };

  x11_state query_x11_state();

  // The state of the session's screen; fills the selected output's and its
  // CRTC's XRandR ids when given slots.
  x11_state collect_x11_outputs(x11_session_guard &session, std::uint64_t *output_id = nullptr, std::uint64_t *crtc_id = nullptr);

  // Sets width x height at refresh on the output `previous` described, if the
  // display is still exactly as then. False with `message` set otherwise.
  bool apply_x11_mode(const x11_state &previous, std::int32_t width, std::int32_t height, std::int32_t refresh, std::string &message);

}  // namespace host_display
