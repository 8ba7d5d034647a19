#pragma once
// The control stream's messages as a session sees them: the dispatch of a
// received message to its handler, the handlers, and the senders of
// host-to-client messages. All run on the control thread.

#include "stream/broadcast_context.h"
#include "stream/session.h"

#include <span>
#include <vector>

namespace stream {

  // Puts the handlers of every client-to-host message into the server's table.
  void register_control_handlers(control_server_t &server);

  // `reinjected` marks a message that arrived inside an opened wrapper.
  void dispatch_control_message(control_server_t &server, std::uint16_t type, session_t &session,
                                std::span<const std::uint8_t> payload, bool reinjected);

  namespace session {
    // The bytes to send for a message: the wrapper on an encrypted control
    // stream, built in `out`; empty when encryption failed.
    std::span<const std::uint8_t> send_control(session_t &session, std::span<const std::uint8_t> message,
                                               std::vector<std::uint8_t> &out);
  }  // namespace session

  // 0 when queued for the client, -1 when nothing was sent.
  int send_gamepad_feedback(session_t &session, const platf::gamepad_feedback_msg_t &feedback);
  int send_hdr_mode(session_t &session, const video::hdr_info_raw_t &info);
  int send_termination(session_t &session);

}  // namespace stream
