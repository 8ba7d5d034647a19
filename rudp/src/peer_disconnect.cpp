// The application's disconnect calls. They put a disconnect on the wire now,
// so they sit above the sending; the sending itself finishes a deferred
// disconnect through the peer's own state step and never calls back here.
#include "internal.h"

using namespace rudp_detail;

void rudp_peer_disconnect(rudp_peer *peer, std::uint32_t data) {
  if (peer->state == rudp_peer_state::disconnected) {
    return;
  }
  if (peer->state != rudp_peer_state::retired && peer->state != rudp_peer_state::disconnecting) {
    peer_reset_queues(peer);
    queue_disconnect(peer, rudp_wire::flag_unsequenced, data);
    rudp_host_flush(peer->host);
  }
  rudp_peer_reset(peer);
}

void rudp_peer_disconnect_graceful(rudp_peer *peer, std::uint32_t data) {
  const rudp_peer_state state = peer->state;
  if (state == rudp_peer_state::disconnecting || state == rudp_peer_state::disconnected ||
      state == rudp_peer_state::acknowledging_disconnect || state == rudp_peer_state::retired) {
    return;
  }
  if (state == rudp_peer_state::connected || state == rudp_peer_state::disconnect_later) {
    peer_start_disconnect(peer, data);
    return;
  }
  peer_reset_queues(peer);
  queue_disconnect(peer, rudp_wire::flag_unsequenced, data);
  rudp_host_flush(peer->host);
  rudp_peer_reset(peer);
}
