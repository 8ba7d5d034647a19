#pragma once
// What a stream session needs of the shared transport (control stream, media
// sockets, first pings). The session code calls only these.

#include "stream/packet_owners.h"
#include "stream/session.h"

namespace stream {

  // Enters the started session into the shared transport: a hold on the
  // context, a place in the control server's list and a tag for its packets.
  // 0 on success; -1 when the transport cannot be started or is closing.
  int attach_to_transport(session_t &session);

  // Undoes attach_to_transport for a session whose start failed before its
  // client was seen: out of the control server's list, its hold released.
  void detach_from_transport(session_t &session);

  // Bodies of the session's own threads: each waits for the client's first
  // ping of its kind, then runs the pipeline until the session stops, and
  // asks for the stop itself when it ends first.
  void session_video_thread(session_t &session);
  void session_audio_thread(session_t &session);

  // Resolves the tags on the process packet queues to their sessions.
  packet_owners<session_t> &packet_owner_registry();

}  // namespace stream
