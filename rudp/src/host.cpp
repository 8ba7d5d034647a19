// Host creation and destruction, and the once-a-second bandwidth throttle.
#include "internal.h"

#include <cstring>
#include <initializer_list>

namespace rudp_detail {

  namespace {

    constexpr int socket_buffer_size = 256 * 1024;
    constexpr std::uint32_t default_mtu = 900;
    constexpr std::size_t default_maximum_packet_size = 32 * 1024 * 1024;
    constexpr std::size_t default_maximum_waiting_data = 32 * 1024 * 1024;
    constexpr std::size_t default_maximum_fragmented_message = 64 * 1024;

    // The loops below count down from connected_peers and pick peers with this test, so both must
    // mean the same set of peers.
    bool counts_as_connected(const rudp_peer &peer) {
      return peer.state == rudp_peer_state::connected || peer.state == rudp_peer_state::disconnect_later;
    }

  }  // namespace

  // Does its work at most once per second of host time. The first half sets each connected peer's
  // packet_throttle_limit, on a scale where 32 is full rate, from what was sent since the last
  // round. The second half runs only when recalculate_bandwidth_limits is set and tells the peers
  // what rate they may send at.
  void host_bandwidth_throttle(rudp_host *host) {
    const std::uint32_t now = host_now(host);
    const std::uint32_t elapsed = time_difference(now, host->bandwidth_throttle_epoch);
    if (elapsed < 1000) {
      return;
    }
    host->bandwidth_throttle_epoch = now;
    std::size_t peers_remaining = host->connected_peers;
    // Returns before the recalculation flag is cleared, so a pending recalculation waits until
    // there is a peer.
    if (peers_remaining == 0) {
      return;
    }

    // With unlimited outgoing bandwidth both values stay equal, so the comparisons below choose
    // the full 32.
    std::uint64_t data_total = ~0ull;
    std::uint64_t bandwidth = ~0ull;
    if (host->outgoing_bandwidth != 0) {
      data_total = 0;
      // Scaled to the time that really passed: 100000 per second over 1500 ms allows 150000. The
      // product is formed in 64 bits because it can exceed 32.
      bandwidth = static_cast<std::uint64_t>(host->outgoing_bandwidth) * elapsed / 1000;
      for (std::size_t i = 0; i < host->peer_count; ++i) {
        if (counts_as_connected(host->peers[i])) {
          data_total += host->peers[i].outgoing_data_total;
        }
      }
    }

    // Peers whose own announced bandwidth is below their share get a limit of their own.
    bool needs_adjustment = host->bandwidth_limited_peers > 0;
    std::uint32_t throttle = 32;
    // A peer that gets its own limit leaves the pool and takes its bandwidth along, which changes
    // the share of the rest, so passes repeat until one settles nobody. Each pass that continues
    // the loop removes at least one peer, so it ends.
    while (peers_remaining > 0 && needs_adjustment) {
      needs_adjustment = false;
      throttle = data_total <= bandwidth ? 32 : static_cast<std::uint32_t>(bandwidth * 32 / data_total);
      for (std::size_t i = 0; i < host->peer_count; ++i) {
        rudp_peer &peer = host->peers[i];
        if (!counts_as_connected(peer) || peer.incoming_bandwidth == 0 || peer.outgoing_bandwidth_throttle_epoch == now) {
          continue;
        }
        const std::uint64_t peer_bandwidth = static_cast<std::uint64_t>(peer.incoming_bandwidth) * elapsed / 1000;
        if (static_cast<std::uint64_t>(throttle) * peer.outgoing_data_total / 32 <= peer_bandwidth) {
          continue;
        }
        // A peer that takes 10000 in this interval but was sent 40000 gets 10000 * 32 / 40000 = 8,
        // a quarter of full rate.
        std::uint32_t limit =
          peer.outgoing_data_total == 0 ? 32 : static_cast<std::uint32_t>(peer_bandwidth * 32 / peer.outgoing_data_total);
        // Data of more than 32 times the peer's bandwidth would round down to 0, so 1 is the
        // floor.
        peer.packet_throttle_limit = limit == 0 ? 1 : limit;
        if (peer.packet_throttle > peer.packet_throttle_limit) {
          peer.packet_throttle = peer.packet_throttle_limit;
        }
        // This stamp marks the peer as settled for this round; later passes and the common limit
        // below skip it.
        peer.outgoing_bandwidth_throttle_epoch = now;
        peer.incoming_data_total = 0;
        peer.outgoing_data_total = 0;
        needs_adjustment = true;
        --peers_remaining;
        // Both subtractions stop at 0 because the unsigned values would otherwise wrap to huge
        // ones.
        bandwidth -= peer_bandwidth < bandwidth ? peer_bandwidth : bandwidth;
        data_total -= peer_bandwidth < data_total ? peer_bandwidth : data_total;
      }
    }
    if (peers_remaining > 0) {
      // The remaining peers share one limit: 50000 allowed against 100000 sent gives 16, half
      // rate. A data_total of 0 takes the first branch, so there is no division by zero.
      throttle = data_total <= bandwidth ? 32 : static_cast<std::uint32_t>(bandwidth * 32 / data_total);
      for (std::size_t i = 0; i < host->peer_count; ++i) {
        rudp_peer &peer = host->peers[i];
        if (!counts_as_connected(peer) || peer.outgoing_bandwidth_throttle_epoch == now) {
          continue;
        }
        peer.packet_throttle_limit = throttle;
        // Only lowers the current throttle; a higher limit leaves it where it is.
        if (peer.packet_throttle > peer.packet_throttle_limit) {
          peer.packet_throttle = peer.packet_throttle_limit;
        }
        peer.incoming_data_total = 0;
        peer.outgoing_data_total = 0;
      }
    }

    if (!host->recalculate_bandwidth_limits) {
      return;
    }
    host->recalculate_bandwidth_limits = 0;
    peers_remaining = host->connected_peers;
    std::uint32_t incoming = host->incoming_bandwidth;
    std::uint32_t bandwidth_limit = 0;
    // With unlimited incoming bandwidth the loop is skipped and bandwidth_limit stays 0, which
    // stands for unlimited.
    needs_adjustment = incoming != 0;
    while (peers_remaining > 0 && needs_adjustment) {
      needs_adjustment = false;
      // Peers announcing less than an equal share free the difference for the others. With 90000
      // for peers announcing 10000, 50000 and 60000, the share starts at 30000; the first peer is
      // settled at 10000, and the other two then get 80000 / 2 = 40000 each.
      bandwidth_limit = incoming / static_cast<std::uint32_t>(peers_remaining);
      for (std::size_t i = 0; i < host->peer_count; ++i) {
        rudp_peer &peer = host->peers[i];
        if (!counts_as_connected(peer) || peer.incoming_bandwidth_throttle_epoch == now) {
          continue;
        }
        if (peer.outgoing_bandwidth > 0 && peer.outgoing_bandwidth >= bandwidth_limit) {
          continue;
        }
        peer.incoming_bandwidth_throttle_epoch = now;
        needs_adjustment = true;
        --peers_remaining;
        incoming -= peer.outgoing_bandwidth < incoming ? peer.outgoing_bandwidth : incoming;
      }
    }
    for (std::size_t i = 0; i < host->peer_count; ++i) {
      rudp_peer &peer = host->peers[i];
      if (!counts_as_connected(peer)) {
        continue;
      }
      // The fields written below take 1 + 1 + 2 + 4 + 4 bytes and fill the buffer exactly, so a
      // new field needs a larger one.
      std::uint8_t bytes[12];
      rudp_wire::writer w(bytes, sizeof(bytes));
      w.u8(rudp_wire::bandwidth_limit | rudp_wire::flag_acknowledge);
      w.u8(rudp_wire::connection_channel);
      w.u16(0);
      // A peer settled in the loop is told its own announced rate, the others the common share.
      w.u32(peer.incoming_bandwidth_throttle_epoch == now ? peer.outgoing_bandwidth : bandwidth_limit);
      w.u32(host->outgoing_bandwidth);
      peer_queue_outgoing(&peer, bytes, sizeof(bytes), nullptr, 0, 0);
    }
  }

}  // namespace rudp_detail

using namespace rudp_detail;

rudp_host *rudp_host_create(int family, const rudp_address *address, std::size_t peer_count, std::size_t channel_limit,
                            std::uint32_t incoming_bandwidth, std::uint32_t outgoing_bandwidth) {
  if (peer_count > rudp_wire::maximum_peer_id) {
    return nullptr;
  }
  auto *host = static_cast<rudp_host *>(rudp_malloc(sizeof(rudp_host)));
  if (host == nullptr) {
    return nullptr;
  }
  std::memset(static_cast<void *>(host), 0, sizeof(rudp_host));
  // The extra byte keeps the request above zero when peer_count is 0, since malloc may answer a
  // size of zero with null, which would be taken for lack of memory.
  host->peers = static_cast<rudp_peer *>(rudp_malloc(peer_count * sizeof(rudp_peer) + 1));
  if (host->peers == nullptr) {
    rudp_free(host);
    return nullptr;
  }
  std::memset(static_cast<void *>(host->peers), 0, peer_count * sizeof(rudp_peer));

  host->socket = rudp_socket_create(family, rudp_socket_kind::datagram);
  // A null address skips the bind and leaves the choice of port to the system.
  if (host->socket == -1 || (address != nullptr && rudp_socket_bind(host->socket, address) < 0)) {
    rudp_socket_destroy(host->socket);
    rudp_free(host->peers);
    rudp_free(host);
    return nullptr;
  }
  rudp_socket_set_option(host->socket, RUDP_SOCKOPT_NONBLOCK, 1);
  rudp_socket_set_option(host->socket, RUDP_SOCKOPT_RCVBUF, socket_buffer_size);
  rudp_socket_set_option(host->socket, RUDP_SOCKOPT_SNDBUF, socket_buffer_size);
  // Reads back what was really bound, so a requested port of 0 shows up as the port the system
  // chose. If that fails, the requested address is recorded.
  if (rudp_socket_get_address(host->socket, &host->address) < 0 && address != nullptr) {
    host->address = *address;
  }

  host->channel_limit = channel_limit == 0 || channel_limit > rudp_wire::maximum_channel_count
                          ? rudp_wire::maximum_channel_count
                          : channel_limit;
  host->incoming_bandwidth = incoming_bandwidth;
  host->outgoing_bandwidth = outgoing_bandwidth;
  host->mtu = default_mtu;
  host->peer_count = peer_count;
  host->duplicate_peers = rudp_wire::maximum_peer_id;
  host->maximum_packet_size = default_maximum_packet_size;
  host->maximum_waiting_data = default_maximum_waiting_data;
  host->maximum_fragmented_message = default_maximum_fragmented_message;
  host->clock = {rudp_clock_monotonic, nullptr};
  list_clear(host->dispatch_queue);

  for (std::size_t i = 0; i < peer_count; ++i) {
    rudp_peer &peer = host->peers[i];
    peer.host = host;
    peer.incoming_peer_id = static_cast<std::uint16_t>(i);
    peer.outgoing_session_id = peer.incoming_session_id = 0xFF;
    peer.data = nullptr;
    // Zeroed memory is not an empty list, because an empty sentinel points at itself. The queues
    // have to be set up before the peer is passed to rudp_peer_reset.
    for (rudp_list *queue : {&peer.acknowledgements, &peer.sent_reliable_commands, &peer.sent_unreliable_commands,
                             &peer.outgoing_send_reliable_commands, &peer.outgoing_commands,
                             &peer.dispatched_commands}) {
      list_clear(*queue);
    }
    rudp_peer_reset(&peer);
  }
  return host;
}

void rudp_host_destroy(rudp_host *host) {
  if (host == nullptr) {
    return;
  }
  // Nothing can be sent from here on, so peers that should hear of the shutdown must be
  // disconnected before this call.
  rudp_socket_destroy(host->socket);
  for (std::size_t i = 0; i < host->peer_count; ++i) {
    rudp_peer_reset(&host->peers[i]);
  }
  // The attached data is released only if a release function was set, otherwise it stays with
  // whoever attached it. This happens after the peers are reset but before their memory is freed.
  if (host->data != nullptr && host->release_data != nullptr) {
    host->release_data(host->data);
  }
  rudp_free(host->peers);
  rudp_free(host);
}
