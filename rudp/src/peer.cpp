// Peer lifecycle: reset, state changes, throttle and the send and receive
// calls of the application.
#include "internal.h"

#include <cstring>

namespace rudp_detail {

  namespace {

    bool counts_as_connected(rudp_peer_state state) {
      return state == rudp_peer_state::connected || state == rudp_peer_state::disconnect_later;
    }

    void remove_acknowledgements(rudp_list &queue) {
      while (!list_empty(queue)) {
        rudp_free(list_remove(list_begin(queue)));
      }
    }

  }  // namespace

  void peer_on_connect(rudp_peer *peer) {
    if (!counts_as_connected(peer->state)) {
      if (peer->incoming_bandwidth != 0) {
        ++peer->host->bandwidth_limited_peers;
      }
      ++peer->host->connected_peers;
    }
  }

  void peer_on_disconnect(rudp_peer *peer) {
    if (counts_as_connected(peer->state)) {
      if (peer->incoming_bandwidth != 0) {
        --peer->host->bandwidth_limited_peers;
      }
      --peer->host->connected_peers;
    }
  }

  void peer_change_state(rudp_peer *peer, rudp_peer_state state) {
    if (counts_as_connected(state)) {
      peer_on_connect(peer);
    } else {
      peer_on_disconnect(peer);
    }
    peer->state = state;
  }

  void peer_mark_for_dispatch(rudp_peer *peer) {
    if (!(peer->flags & RUDP_PEER_FLAG_NEEDS_DISPATCH)) {
      list_insert(list_end(peer->host->dispatch_queue), &peer->dispatch_link);
      peer->flags |= RUDP_PEER_FLAG_NEEDS_DISPATCH;
    }
  }

  void peer_dispatch_state(rudp_peer *peer, rudp_peer_state state) {
    peer_change_state(peer, state);
    peer_mark_for_dispatch(peer);
  }

  void peer_reset_queues(rudp_peer *peer) {
    if (peer->flags & RUDP_PEER_FLAG_NEEDS_DISPATCH) {
      list_remove(&peer->dispatch_link);
      peer->flags &= ~RUDP_PEER_FLAG_NEEDS_DISPATCH;
    }
    remove_acknowledgements(peer->acknowledgements);
    remove_outgoing_commands(peer->sent_reliable_commands);
    remove_outgoing_commands(peer->sent_unreliable_commands);
    remove_outgoing_commands(peer->outgoing_send_reliable_commands);
    remove_outgoing_commands(peer->outgoing_commands);
    remove_incoming_commands(peer, peer->dispatched_commands);
    if (peer->channels != nullptr) {
      for (std::size_t i = 0; i < peer->channel_count; ++i) {
        remove_incoming_commands(peer, peer->channels[i].incoming_reliable_commands);
        remove_incoming_commands(peer, peer->channels[i].incoming_unreliable_commands);
      }
      rudp_free(peer->channels);
    }
    peer->channels = nullptr;
    peer->channel_count = 0;
  }

  bool peer_has_outgoing_commands(const rudp_peer *peer) {
    return !list_empty(peer->outgoing_commands) || !list_empty(peer->outgoing_send_reliable_commands) ||
           !list_empty(peer->sent_reliable_commands);
  }

  void peer_ping(rudp_peer *peer) {
    if (peer->state != rudp_peer_state::connected) {
      return;
    }
    std::uint8_t bytes[4] = {rudp_wire::ping | rudp_wire::flag_acknowledge, rudp_wire::connection_channel, 0, 0};
    peer_queue_outgoing(peer, bytes, sizeof(bytes), nullptr, 0, 0);
  }

  void peer_throttle(rudp_peer *peer, std::uint32_t rtt) {
    if (peer->last_round_trip_time <= peer->last_round_trip_time_variance) {
      peer->packet_throttle = peer->packet_throttle_limit;
    } else if (rtt <= peer->last_round_trip_time) {
      peer->packet_throttle += peer->packet_throttle_acceleration;
      if (peer->packet_throttle > peer->packet_throttle_limit) {
        peer->packet_throttle = peer->packet_throttle_limit;
      }
    } else if (rtt > peer->last_round_trip_time + 2 * peer->last_round_trip_time_variance) {
      peer->packet_throttle = peer->packet_throttle > peer->packet_throttle_deceleration
                                ? peer->packet_throttle - peer->packet_throttle_deceleration
                                : 0;
    }
  }

  void queue_disconnect(rudp_peer *peer, std::uint8_t flag, std::uint32_t data) {
    std::uint8_t bytes[8];
    rudp_wire::writer w(bytes, sizeof(bytes));
    w.u8(rudp_wire::disconnect | flag);
    w.u8(rudp_wire::connection_channel);
    w.u16(0);
    w.u32(data);
    peer_queue_outgoing(peer, bytes, sizeof(bytes), nullptr, 0, 0);
  }

  void peer_start_disconnect(rudp_peer *peer, std::uint32_t data) {
    peer_reset_queues(peer);
    queue_disconnect(peer, rudp_wire::flag_acknowledge, data);
    peer_change_state(peer, rudp_peer_state::disconnecting);
  }

  // Window for a peer from the two bandwidths that bound it (0 = unlimited).
  std::uint32_t window_size_for(std::uint32_t first, std::uint32_t second) {
    if (first == 0 && second == 0) {
      return rudp_wire::maximum_window_size;
    }
    const std::uint32_t bandwidth = first == 0 || second == 0 ? (first > second ? first : second)
                                                              : (first < second ? first : second);
    std::uint32_t window = (bandwidth / rudp_wire::window_size_scale) * rudp_wire::minimum_window_size;
    if (window < rudp_wire::minimum_window_size) {
      window = rudp_wire::minimum_window_size;
    } else if (window > rudp_wire::maximum_window_size) {
      window = rudp_wire::maximum_window_size;
    }
    return window;
  }

}  // namespace rudp_detail

using namespace rudp_detail;

void rudp_peer_reset(rudp_peer *peer) {
  peer_on_disconnect(peer);
  peer->outgoing_peer_id = rudp_wire::maximum_peer_id;
  peer->connect_id = 0;
  peer->state = rudp_peer_state::disconnected;
  peer->incoming_bandwidth = 0;
  peer->outgoing_bandwidth = 0;
  peer->incoming_bandwidth_throttle_epoch = 0;
  peer->outgoing_bandwidth_throttle_epoch = 0;
  peer->incoming_data_total = 0;
  peer->outgoing_data_total = 0;
  peer->last_send_time = 0;
  peer->last_receive_time = 0;
  peer->next_timeout = 0;
  peer->earliest_timeout = 0;
  peer->packet_loss_epoch = 0;
  peer->packets_sent = 0;
  peer->packets_lost = 0;
  peer->packet_loss = 0;
  peer->packet_loss_variance = 0;
  peer->packet_throttle = 32;
  peer->packet_throttle_limit = 32;
  peer->packet_throttle_counter = 0;
  peer->packet_throttle_epoch = 0;
  peer->packet_throttle_acceleration = 2;
  peer->packet_throttle_deceleration = 2;
  peer->packet_throttle_interval = 5000;
  peer->ping_interval = 500;
  peer->timeout_limit = 32;
  peer->timeout_minimum = 5000;
  peer->timeout_maximum = 30000;
  peer->last_round_trip_time = 500;
  peer->lowest_round_trip_time = 500;
  peer->last_round_trip_time_variance = 0;
  peer->highest_round_trip_time_variance = 0;
  peer->round_trip_time = 500;
  peer->round_trip_time_variance = 0;
  peer->mtu = peer->host->mtu;
  peer->window_size = rudp_wire::maximum_window_size;
  peer->reliable_data_in_transit = 0;
  peer->outgoing_reliable_sequence_number = 0;
  peer->incoming_unsequenced_group = 0;
  peer->outgoing_unsequenced_group = 0;
  peer->event_data = 0;
  peer->total_waiting_data = 0;
  std::memset(peer->unsequenced_window, 0, sizeof(peer->unsequenced_window));
  peer_reset_queues(peer);
  peer->flags = 0;
}

int rudp_peer_send(rudp_peer *peer, std::uint8_t channel_id, rudp_packet *packet) {
  rudp_host *host = peer->host;
  if (peer->state != rudp_peer_state::connected || channel_id >= peer->channel_count ||
      packet->data_length > host->maximum_packet_size) {
    return -1;
  }
  rudp_channel &channel = peer->channels[channel_id];
  std::size_t fragment_length = peer->mtu - rudp_wire::fragment_overhead;

  if (packet->data_length > fragment_length) {
    const std::size_t fragment_count = (packet->data_length + fragment_length - 1) / fragment_length;
    if (fragment_count > rudp_wire::maximum_fragment_count) {
      return -1;
    }
    std::uint8_t command_byte;
    std::uint16_t start_sequence_number;
    if ((packet->flags & (RUDP_PACKET_FLAG_RELIABLE | RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT)) ==
          RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT &&
        channel.outgoing_unreliable_sequence_number < 0xFFFF) {
      command_byte = rudp_wire::send_unreliable_fragment;
      start_sequence_number = static_cast<std::uint16_t>(channel.outgoing_unreliable_sequence_number + 1);
    } else {
      command_byte = rudp_wire::send_fragment | rudp_wire::flag_acknowledge;
      start_sequence_number = static_cast<std::uint16_t>(channel.outgoing_reliable_sequence_number + 1);
    }

    // Every fragment is built before any is queued, so running out of memory
    // part-way leaves the peer's queues as they were.
    rudp_list fragments;
    list_clear(fragments);
    std::uint32_t number = 0;
    for (std::size_t offset = 0; offset < packet->data_length; offset += fragment_length, ++number) {
      if (packet->data_length - offset < fragment_length) {
        fragment_length = packet->data_length - offset;
      }
      auto *fragment = allocate<outgoing_command>();
      if (fragment == nullptr) {
        remove_outgoing_commands(fragments);
        return -1;
      }
      fragment->fragment_offset = static_cast<std::uint32_t>(offset);
      fragment->fragment_length = static_cast<std::uint16_t>(fragment_length);
      fragment->packet = packet;
      rudp_wire::writer w(fragment->bytes, sizeof(fragment->bytes));
      w.u8(command_byte);
      w.u8(channel_id);
      w.u16(0);  // reliable sequence number, assigned when queued
      w.u16(start_sequence_number);
      w.u16(static_cast<std::uint16_t>(fragment_length));
      w.u32(static_cast<std::uint32_t>(fragment_count));
      w.u32(number);
      w.u32(static_cast<std::uint32_t>(packet->data_length));
      w.u32(static_cast<std::uint32_t>(offset));
      fragment->size = static_cast<std::uint8_t>(w.written());
      list_insert(list_end(fragments), &fragment->link);
    }
    packet->reference_count += fragment_count;
    while (!list_empty(fragments)) {
      auto *fragment = as<outgoing_command>(list_remove(list_begin(fragments)));
      peer_setup_outgoing(peer, fragment);
    }
    return 0;
  }

  std::uint8_t bytes[8];
  rudp_wire::writer w(bytes, sizeof(bytes));
  if ((packet->flags & (RUDP_PACKET_FLAG_RELIABLE | RUDP_PACKET_FLAG_UNSEQUENCED)) == RUDP_PACKET_FLAG_UNSEQUENCED) {
    w.u8(rudp_wire::send_unsequenced | rudp_wire::flag_unsequenced);
    w.u8(channel_id);
    w.u16(0);
    w.u16(0);  // unsequenced group, assigned when queued
    w.u16(static_cast<std::uint16_t>(packet->data_length));
  } else if ((packet->flags & RUDP_PACKET_FLAG_RELIABLE) || channel.outgoing_unreliable_sequence_number >= 0xFFFF) {
    w.u8(rudp_wire::send_reliable | rudp_wire::flag_acknowledge);
    w.u8(channel_id);
    w.u16(0);
    w.u16(static_cast<std::uint16_t>(packet->data_length));
  } else {
    w.u8(rudp_wire::send_unreliable);
    w.u8(channel_id);
    w.u16(0);
    w.u16(0);  // unreliable sequence number, assigned when queued
    w.u16(static_cast<std::uint16_t>(packet->data_length));
  }
  if (peer_queue_outgoing(peer, bytes, w.written(), packet, 0, static_cast<std::uint16_t>(packet->data_length)) ==
      nullptr) {
    return -1;
  }
  return 0;
}

rudp_packet *rudp_peer_receive(rudp_peer *peer, std::uint8_t *channel_id) {
  if (list_empty(peer->dispatched_commands)) {
    return nullptr;
  }
  auto *command = as<incoming_command>(list_remove(list_begin(peer->dispatched_commands)));
  rudp_packet *packet = command->packet;
  if (channel_id != nullptr) {
    *channel_id = command->channel_id;
  }
  --packet->reference_count;
  command->packet = nullptr;
  peer->total_waiting_data -= packet->data_length;
  release_incoming_command(peer, command, true);
  return packet;
}
