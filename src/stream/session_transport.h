#pragma once
// What a stream session needs of the shared transport (control stream, media
// sockets, first pings). The session code calls only these.

#include "stream/session.h"

namespace stream {

  // Enters the started session into the shared transport. 0 on success.
  int attach_to_transport(session_t &session);

  // Bodies of the session's own threads: they end once the session stops
  // and ask for the stop themselves when they end first.
  void session_video_thread(session_t &session);
  void session_audio_thread(session_t &session);

}  // namespace stream
