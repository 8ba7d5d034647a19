// The service loop: delivery of events, sending, receiving and waiting.
#include "internal.h"

namespace rudp_detail {

  namespace {

    // Bounds one receive pass, so a steady stream of datagrams cannot keep the loop from sending.
    constexpr std::size_t datagrams_per_pass = 256;
    constexpr std::uint32_t bandwidth_throttle_interval = 1000;

    int receive_incoming(rudp_host *host, rudp_event *event) {
      for (std::size_t i = 0; i < datagrams_per_pass; ++i) {
        rudp_buffer buffer {host->packet_data[0], sizeof(host->packet_data[0])};
        const int received =
          rudp_socket_receive(host->socket, &host->received_address, &host->received_destination, &buffer, 1);
        if (received == -2) {
          continue;  // longer than any datagram of the protocol
        }
        if (received < 0) {
          return -1;
        }
        // Nothing is waiting at the socket, so the pass is over.
        if (received == 0) {
          return 0;
        }
        host->received_data = host->packet_data[0];
        host->received_data_length = static_cast<std::size_t>(received);
        host->total_received_data += static_cast<std::uint32_t>(received);
        ++host->total_received_packets;
        // A result of 1 means the event is filled; the remaining datagrams stay in the socket for
        // the next call.
        if (host_handle_datagram(host, event) == 1) {
          return 1;
        }
      }
      return 0;
    }

    // How long the loop may sleep before a peer needs a retransmission check or a ping.
    std::uint32_t wait_limit(rudp_host *host, std::uint32_t deadline) {
      const std::uint32_t now = host->service_time;
      // Starts from the time left until the deadline and only ever shrinks; the loop stops early
      // once it reaches 0.
      std::uint32_t limit = time_difference(deadline, now);
      for (std::size_t i = 0; i < host->peer_count && limit > 0; ++i) {
        const rudp_peer &peer = host->peers[i];
        if (time_less(now, peer.next_timeout)) {
          const std::uint32_t until = time_difference(peer.next_timeout, now) + 1;
          limit = until < limit ? until : limit;
        }
        // The more recent of the last send and the last receive counts as activity. With an
        // interval of 500, a send 200 ms ago and a receive 350 ms ago leave 300. Without both
        // times on record the full interval applies.
        std::uint32_t until_ping = peer.ping_interval;
        if (peer.last_receive_time != 0 && peer.last_send_time != 0) {
          const std::uint32_t since_send = time_difference(now, peer.last_send_time);
          const std::uint32_t since_receive = time_difference(now, peer.last_receive_time);
          const std::uint32_t idle = since_send < since_receive ? since_send : since_receive;
          until_ping = idle >= peer.ping_interval ? 0 : peer.ping_interval - idle;
        }
        limit = until_ping < limit ? until_ping : limit;
      }
      return limit;
    }

  }  // namespace

  // Takes peers off the dispatch queue until one yields an event. Entries with nothing to report
  // are dropped from the queue, and the caller must pass a non-null event.
  int host_dispatch_incoming(rudp_host *host, rudp_event *event) {
    while (!list_empty(host->dispatch_queue)) {
      // The cast from list node to peer requires the dispatch link to be the first member of
      // rudp_peer.
      rudp_peer *peer = reinterpret_cast<rudp_peer *>(list_remove(list_begin(host->dispatch_queue)));
      // Cleared together with the removal so the peer can be queued again, as happens below.
      peer->flags &= ~RUDP_PEER_FLAG_NEEDS_DISPATCH;
      switch (peer->state) {
        case rudp_peer_state::connection_pending:
        case rudp_peer_state::connection_succeeded:
          peer_change_state(peer, rudp_peer_state::connected);
          event->type = rudp_event_type::connect;
          event->peer = peer;
          event->data = peer->event_data;
          return 1;
        case rudp_peer_state::retired:
          host->recalculate_bandwidth_limits = 1;
          event->type = rudp_event_type::disconnect;
          event->peer = peer;
          // Copied before the reset, which ends the peer's current state.
          event->data = peer->event_data;
          rudp_peer_reset(peer);
          return 1;
        case rudp_peer_state::connected: {
          if (list_empty(peer->dispatched_commands)) {
            continue;
          }
          event->packet = rudp_peer_receive(peer, &event->channel_id);
          if (event->packet == nullptr) {
            continue;
          }
          event->type = rudp_event_type::receive;
          event->peer = peer;
          // One message per turn: a peer with more goes back into the queue, so the other waiting
          // peers get theirs in between.
          if (!list_empty(peer->dispatched_commands)) {
            peer_mark_for_dispatch(peer);
          }
          return 1;
        }
        default:
          break;
      }
    }
    return 0;
  }

}  // namespace rudp_detail

using namespace rudp_detail;

int rudp_host_service(rudp_host *host, rudp_event *event, std::uint32_t timeout_ms) {
  if (event != nullptr) {
    *event = {};
    // Events left from earlier calls are delivered before any network work, one per call. With a
    // null event they stay queued while the host still sends and receives.
    if (host_dispatch_incoming(host, event) == 1) {
      return 1;
    }
  }
  host->service_time = host_now(host);
  // May wrap around; the time helpers compare by difference, so plain < must not be used on it.
  const std::uint32_t deadline = host->service_time + timeout_ms;
  for (;;) {
    if (time_difference(host->service_time, host->bandwidth_throttle_epoch) >= bandwidth_throttle_interval) {
      host_bandwidth_throttle(host);
    }
    // Send, receive, send again: each step returns 1 with an event, -1 on a socket failure.
    if (const int result = host_send_outgoing(host, event, true); result != 0) {
      return result;
    }
    if (const int result = receive_incoming(host, event); result != 0) {
      return result;
    }
    // The second send carries acknowledgements for what was just received, without waiting for
    // another round.
    if (const int result = host_send_outgoing(host, event, true); result != 0) {
      return result;
    }
    if (event != nullptr && host_dispatch_incoming(host, event) == 1) {
      return 1;
    }
    // With a timeout of 0 the deadline equals the service time, so the call does exactly one round
    // and never sleeps.
    if (time_greater_equal(host->service_time, deadline)) {
      return 0;
    }

    // The round itself took time, so the clock is read again before the sleep is computed.
    host->service_time = host_now(host);
    if (time_greater_equal(host->service_time, deadline)) {
      return 0;
    }
    const std::uint32_t limit = wait_limit(host, deadline);
    // A limit of 0 means a peer is due now, and the next round starts without sleeping.
    if (limit > 0) {
      std::uint32_t condition;
      do {
        // Set anew for each wait, because the call overwrites it with what happened. An
        // interrupted wait is repeated with the same limit.
        condition = RUDP_SOCKET_WAIT_RECEIVE | RUDP_SOCKET_WAIT_INTERRUPT;
        if (rudp_socket_wait(host->socket, &condition, limit) != 0) {
          return -1;
        }
      } while (condition & RUDP_SOCKET_WAIT_INTERRUPT);
    }
    // The next round needs the time after the sleep, or time-outs and pings that fell due
    // meanwhile would go unnoticed.
    host->service_time = host_now(host);
  }
}
