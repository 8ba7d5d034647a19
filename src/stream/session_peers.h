#pragma once
// How a session finds its client: the first video and audio pings give the
// UDP endpoints, and the control stream's connecting peer is bound to the
// session by its connect data or its address.

#include "stream/broadcast_context.h"
#include "stream/session.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>

namespace stream {

  // Feature flag of clients that identify by connect data and ping payload.
  inline constexpr std::int32_t ml_feature_session_id = 0x02;

  // Whether the session's client identifies itself by connect data and ping
  // payload: it announced so and did not turn out to connect without them.
  inline bool identifies_by_connect_data(const session_t &session) {
    return (session.config.ml_feature_flags & ml_feature_session_id) != 0 && !session.identified_by_address;
  }

  // 0 when a ping arrived (`peer` is then its sender), -1 when none came
  // within the ping time-out or the session was stopped meanwhile.
  int wait_for_first_ping(session_t &session, broadcast_ctx_t &ctx, socket_e type, const std::string &payload,
                          boost::asio::ip::udp::endpoint &peer);

  // Has the control host ask this server about every connect before a slot is
  // taken, and report datagrams from strangers that name a peer.
  void install_control_hooks(control_server_t &server);

  // The session of the peer, binding it on first sight; null when none waits for it.
  session_t *match_control_peer(control_server_t &server, rudp_peer *peer, std::uint32_t connect_data);

  // Services the control host once, waiting at most `timeout`.
  void handle_control_event(control_server_t &server, std::chrono::milliseconds timeout);

}  // namespace stream
