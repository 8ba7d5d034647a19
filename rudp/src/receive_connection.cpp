// Commands of the connection itself: connect (which makes the peer),
// acknowledge, disconnect, ping, bandwidth limit and throttle configure.
#include "receive_walk.h"

#include <cstring>
#include <initializer_list>

namespace rudp_detail {

  namespace {

    // Called only when the verify connect has been acknowledged, so a connect alone never brings a
    // peer this far.
    void notify_connect(rudp_host *host, rudp_peer *peer) {
      host->recalculate_bandwidth_limits = 1;
      peer_dispatch_state(peer, rudp_peer_state::connection_pending);
    }

    // Session ids are 2 bits and cycle through 0 to 3. The second step keeps the result different
    // from the previous id: requested 1 with previous 2 gives 2, then 3. A request of 0xFF counts
    // on from previous instead.
    std::uint8_t next_session_id(std::uint8_t requested, std::uint8_t previous) {
      std::uint8_t id = static_cast<std::uint8_t>(((requested == 0xFF ? previous : requested) + 1) & 3);
      if (id == previous) {
        id = static_cast<std::uint8_t>((id + 1) & 3);
      }
      return id;
    }

    // Tells the sender of a refused connect at once, from the address it
    // wrote to: one unsequenced disconnect, addressed to the peer id it gave
    // with the session a verify connect would have given it.
    void send_refusal(rudp_host *host, std::uint16_t client_peer_id, std::uint8_t client_session_id) {
      // Ten bytes: the 2-byte header without a sent time and the 8-byte disconnect. It is sent
      // directly, since no peer has been set up whose queue could hold it, and nothing here
      // repeats it if it is lost.
      std::uint8_t datagram[rudp_wire::header_size_without_time + rudp_wire::command_sizes[rudp_wire::disconnect]];
      rudp_wire::writer w(datagram, sizeof(datagram));
      // No 2-bit id equals 0xFF, so the skip never happens: a client that sent 1 gets 2, and one
      // that sent 0xFF gets 0.
      const std::uint16_t session = next_session_id(client_session_id, 0xFF);
      w.u16(static_cast<std::uint16_t>((client_peer_id & rudp_wire::peer_id_mask) | session << rudp_wire::session_shift));
      w.u8(rudp_wire::disconnect | rudp_wire::flag_unsequenced);
      w.u8(rudp_wire::connection_channel);
      w.u16(0);
      w.u32(0);
      rudp_buffer buffer {datagram, sizeof(datagram)};
      rudp_socket_send(host->socket, &host->received_address, &host->received_destination, &buffer, 1);
    }

    // Removes the acknowledged reliable command; its command number, or 0 when none matched.
    std::uint8_t remove_sent_reliable_command(rudp_peer *peer, std::uint16_t sequence_number, std::uint8_t channel_id) {
      // The sequence number alone is ambiguous, since each channel counts its own.
      auto matches = [&](const outgoing_command *c) {
        return c->reliable_sequence_number == sequence_number && c->channel_id() == channel_id;
      };
      outgoing_command *found = nullptr;
      bool in_transit = true;
      for (rudp_list_node *n = list_begin(peer->sent_reliable_commands); n != list_end(peer->sent_reliable_commands);
           n = n->next) {
        if (matches(as<outgoing_command>(n))) {
          found = as<outgoing_command>(n);
          break;
        }
      }
      // A command that timed out waits for retransmission in an outgoing queue.
      for (rudp_list *queue : {&peer->outgoing_commands, &peer->outgoing_send_reliable_commands}) {
        for (rudp_list_node *n = list_begin(*queue); found == nullptr && n != list_end(*queue); n = n->next) {
          auto *c = as<outgoing_command>(n);
          if (!c->acknowledged()) {
            continue;
          }
          // A command never sent cannot have been acknowledged. The scan relies on retransmissions
          // standing ahead of fresh commands, so the first reliable one without an attempt ends
          // the search of this queue.
          if (c->send_attempts < 1) {
            break;
          }
          if (matches(c)) {
            found = c;
            in_transit = false;
          }
        }
      }
      if (found == nullptr) {
        return 0;
      }

      // The connection channel lies beyond channel_count and keeps no windows.
      if (channel_id < peer->channel_count) {
        rudp_channel &channel = peer->channels[channel_id];
        // The index runs from 0 to 15, one bit each in used_reliable_windows. Sequence number 8200
        // is in window 2, whose bit clears when the window's count drops to 0.
        const std::uint16_t window = sequence_number / rudp_wire::reliable_window_size;
        if (channel.reliable_windows[window] > 0) {
          if (--channel.reliable_windows[window] == 0) {
            channel.used_reliable_windows &= static_cast<std::uint16_t>(~(1u << window));
          }
        }
      }
      // Read before the command is freed below; the caller needs it to tell which step of the
      // handshake was acknowledged.
      const std::uint8_t number = found->number();
      list_remove(&found->link);
      if (found->packet != nullptr) {
        // A command found waiting for retransmission is not in transit, so its length is left out.
        // The subtraction stops at 0 because the unsigned total would otherwise wrap.
        if (in_transit) {
          peer->reliable_data_in_transit -= found->fragment_length <= peer->reliable_data_in_transit
                                              ? found->fragment_length
                                              : peer->reliable_data_in_transit;
        }
        if (--found->packet->reference_count == 0) {
          // remove_outgoing_commands destroys packets without setting this flag, so it tells a
          // delivered packet from a dropped one.
          found->packet->flags |= RUDP_PACKET_FLAG_SENT;
          rudp_packet_destroy(found->packet);
        }
      }
      rudp_free(found);
      // The removed command may have been the one that set the deadline, so it is taken again from
      // the command now in front.
      if (!list_empty(peer->sent_reliable_commands)) {
        const auto *first = as<outgoing_command>(list_begin(peer->sent_reliable_commands));
        peer->next_timeout = first->sent_time + first->round_trip_timeout;
      }
      return number;
    }

    // Rounds up so that even the smallest non-zero value has an effect: 1 gives 1, 8 gives 2, 9
    // gives 3.
    std::uint32_t ceil_quarter(std::uint32_t v) {
      return (v + 3) / 4;
    }

    // Rounding up lets the average reach a steady sample instead of stopping just short of it: 1
    // gives 1, 9 gives 2.
    std::uint32_t ceil_eighth(std::uint32_t v) {
      return (v + 7) / 8;
    }

  }  // namespace

  // Returns the new peer, or null when the connect is out of range, repeated, refused or finds no
  // room or memory. No slot is changed until the channels are allocated, so the returns before
  // that leave the peers as they were. The peer starts in acknowledging_connect, and
  // handle_acknowledge moves it on.
  rudp_peer *handle_connect(rudp_host *host, const std::uint8_t *command) {
    // The reads follow the wire order, so these statements cannot be rearranged. The walk has
    // checked that all 48 bytes arrived.
    rudp_wire::reader r(command + 4, rudp_wire::command_sizes[rudp_wire::connect] - 4);
    const std::uint16_t outgoing_peer_id = r.u16();
    const std::uint8_t incoming_session_id = r.u8();
    const std::uint8_t outgoing_session_id = r.u8();
    const std::uint32_t mtu = r.u32();
    const std::uint32_t window_size = r.u32();
    std::size_t channel_count = r.u32();
    const std::uint32_t incoming_bandwidth = r.u32();
    const std::uint32_t outgoing_bandwidth = r.u32();
    const std::uint32_t throttle_interval = r.u32();
    const std::uint32_t throttle_acceleration = r.u32();
    const std::uint32_t throttle_deceleration = r.u32();
    const std::uint32_t connect_id = r.u32();
    const std::uint32_t data = r.u32();

    if (channel_count < rudp_wire::minimum_channel_count || channel_count > rudp_wire::maximum_channel_count) {
      return nullptr;
    }
    rudp_peer *candidate = nullptr;
    std::size_t duplicates = 0;
    for (std::size_t i = 0; i < host->peer_count; ++i) {
      rudp_peer &p = host->peers[i];
      // The search goes on after a free slot turns up, because later slots may hold this same
      // connect or more peers from the same address.
      if (p.state == rudp_peer_state::disconnected) {
        if (candidate == nullptr) {
          candidate = &p;
        }
      } else if (p.state != rudp_peer_state::connecting && rudp_address_equal(p.address, host->received_address)) {
        // The same client retransmitting its connect: its verify connect is already on the way.
        if (p.connect_id == connect_id) {
          return nullptr;
        }
        ++duplicates;
      }
    }
    // Asked before a slot is taken, so connects nobody waits for never hold
    // one through the handshake's time-out.
    if (host->hooks.accept_connect != nullptr &&
        host->hooks.accept_connect(host->hooks.context, &host->received_address, data) == 0) {
      ++host->refused_connects;
      send_refusal(host, outgoing_peer_id, incoming_session_id);
      return nullptr;
    }
    if (candidate == nullptr || duplicates >= host->duplicate_peers) {
      return nullptr;
    }
    // The reduced count goes back to the client in the verify connect.
    if (channel_count > host->channel_limit) {
      channel_count = host->channel_limit;
    }
    auto *channels = static_cast<rudp_channel *>(rudp_malloc(channel_count * sizeof(rudp_channel)));
    if (channels == nullptr) {
      return nullptr;
    }
    for (std::size_t i = 0; i < channel_count; ++i) {
      rudp_channel &channel = channels[i];
      // Has to come before the list_clear calls, as it would wipe the list heads they set up.
      std::memset(&channel, 0, sizeof(channel));
      list_clear(channel.incoming_reliable_commands);
      list_clear(channel.incoming_unreliable_commands);
    }

    rudp_peer *peer = candidate;
    peer->channels = channels;
    peer->channel_count = channel_count;
    peer_change_state(peer, rudp_peer_state::acknowledging_connect);
    peer->connect_id = connect_id;
    peer->address = host->received_address;
    peer->local_address = host->received_destination;
    peer->outgoing_peer_id = outgoing_peer_id;
    peer->incoming_bandwidth = incoming_bandwidth;
    peer->outgoing_bandwidth = outgoing_bandwidth;
    peer->packet_throttle_interval = throttle_interval;
    peer->packet_throttle_acceleration = throttle_acceleration;
    peer->packet_throttle_deceleration = throttle_deceleration;
    peer->event_data = data;
    // The ids cross over: the client's incoming id leads to this side's outgoing one, and the
    // reverse. Both differ from what the slot used last, so late datagrams of its earlier
    // connection fail the session check in host_handle_datagram.
    peer->outgoing_session_id = next_session_id(incoming_session_id, peer->outgoing_session_id);
    peer->incoming_session_id = next_session_id(outgoing_session_id, peer->incoming_session_id);

    // The client's MTU is brought into 576 to 4096 and can only lower the peer's value. With the
    // peer at 1400, a request of 1200 gives 1200 and one of 9000 leaves 1400.
    std::uint32_t client_mtu = mtu;
    if (client_mtu < rudp_wire::minimum_mtu) {
      client_mtu = rudp_wire::minimum_mtu;
    } else if (client_mtu > rudp_wire::maximum_mtu) {
      client_mtu = rudp_wire::maximum_mtu;
    }
    if (client_mtu < peer->mtu) {
      peer->mtu = client_mtu;
    }
    peer->window_size = window_size_for(host->outgoing_bandwidth, peer->incoming_bandwidth);

    // Bandwidth counts in whole steps of 65536, each worth 4096 of window: 262144 gives 4 steps
    // and so 16384. A non-zero bandwidth under 65536 gives 0, which the clamp below lifts to 4096.
    // Zero means no limit and starts from the maximum. The client's own window caps the result
    // before the clamp.
    std::uint32_t reply_window = host->incoming_bandwidth == 0
                                   ? rudp_wire::maximum_window_size
                                   : (host->incoming_bandwidth / rudp_wire::window_size_scale) *
                                       rudp_wire::minimum_window_size;
    if (reply_window > window_size) {
      reply_window = window_size;
    }
    if (reply_window < rudp_wire::minimum_window_size) {
      reply_window = rudp_wire::minimum_window_size;
    } else if (reply_window > rudp_wire::maximum_window_size) {
      reply_window = rudp_wire::maximum_window_size;
    }

    std::uint8_t verify[rudp_wire::command_sizes[rudp_wire::verify_connect]];
    rudp_wire::writer w(verify, sizeof(verify));
    w.u8(rudp_wire::verify_connect | rudp_wire::flag_acknowledge);
    w.u8(rudp_wire::connection_channel);
    // A placeholder: peer_setup_outgoing writes the assigned sequence number over these two bytes.
    w.u16(0);
    w.u16(peer->incoming_peer_id);
    w.u8(peer->outgoing_session_id);
    w.u8(peer->incoming_session_id);
    w.u32(peer->mtu);
    w.u32(reply_window);
    w.u32(static_cast<std::uint32_t>(channel_count));
    w.u32(host->incoming_bandwidth);
    w.u32(host->outgoing_bandwidth);
    w.u32(peer->packet_throttle_interval);
    w.u32(peer->packet_throttle_acceleration);
    w.u32(peer->packet_throttle_deceleration);
    w.u32(peer->connect_id);
    // Without a queued verify connect the handshake could never finish, so the slot is given up at
    // once.
    if (peer_queue_outgoing(peer, verify, sizeof(verify), nullptr, 0, 0) == nullptr) {
      rudp_peer_reset(peer);
      return nullptr;
    }
    return peer;
  }

  int handle_acknowledge(walk_t &walk, const command_header &header, const std::uint8_t *command) {
    rudp_host *host = walk.host;
    rudp_peer *peer = walk.peer;
    if (peer->state == rudp_peer_state::disconnected || peer->state == rudp_peer_state::retired) {
      return 0;
    }
    const std::uint16_t acknowledged_number = rudp_wire::load16(command + 4);
    const std::uint16_t received_sent_time = rudp_wire::load16(command + 6);

    // The echo holds only the low 16 bits, so the high half comes from the current clock. If the
    // low half has wrapped since, that is one step too far: at 0x00020010 an echo of 0xFFF0 first
    // gives 0x0002FFF0, then 0x0001FFF0, a round trip of 32.
    std::uint32_t sent_time = received_sent_time | (host->service_time & 0xFFFF0000u);
    if ((sent_time & 0x8000u) > (host->service_time & 0x8000u)) {
      sent_time -= 0x10000u;
    }
    // A time still ahead of the clock cannot be measured, so the acknowledgement is ignored and
    // its command stays queued.
    if (time_less(host->service_time, sent_time)) {
      return 0;
    }
    std::uint32_t rtt = time_difference(host->service_time, sent_time);
    if (rtt < 1) {
      rtt = 1;
    }

    // Smooths the sample in: a quarter of the deviation goes to the variance and an eighth to the
    // average. With average 100, variance 20 and a sample of 140, the variance becomes 20 - 5 + 10
    // = 25 and the average 105.
    if (peer->last_receive_time > 0) {
      peer_throttle(peer, rtt);
      peer->round_trip_time_variance -= ceil_quarter(peer->round_trip_time_variance);
      if (rtt >= peer->round_trip_time) {
        const std::uint32_t difference = rtt - peer->round_trip_time;
        peer->round_trip_time_variance += ceil_quarter(difference);
        peer->round_trip_time += ceil_eighth(difference);
      } else {
        const std::uint32_t difference = peer->round_trip_time - rtt;
        peer->round_trip_time_variance += ceil_quarter(difference);
        peer->round_trip_time -= ceil_eighth(difference);
      }
    } else {
      // The first sample has nothing to be averaged with, so it is taken whole, with half of it as
      // the variance.
      peer->round_trip_time = rtt;
      peer->round_trip_time_variance = (rtt + 1) / 2;
    }
    if (peer->round_trip_time < peer->lowest_round_trip_time) {
      peer->lowest_round_trip_time = peer->round_trip_time;
    }
    if (peer->round_trip_time_variance > peer->highest_round_trip_time_variance) {
      peer->highest_round_trip_time_variance = peer->round_trip_time_variance;
    }
    // Once per throttle interval the extremes gathered so far become the last_ values, and
    // gathering restarts from the current ones. An epoch of 0 means no interval has begun.
    if (peer->packet_throttle_epoch == 0 ||
        time_difference(host->service_time, peer->packet_throttle_epoch) >= peer->packet_throttle_interval) {
      peer->last_round_trip_time = peer->lowest_round_trip_time;
      peer->last_round_trip_time_variance =
        peer->highest_round_trip_time_variance > 1 ? peer->highest_round_trip_time_variance : 1;
      peer->lowest_round_trip_time = peer->round_trip_time;
      peer->highest_round_trip_time_variance = peer->round_trip_time_variance;
      peer->packet_throttle_epoch = host->service_time;
    }
    // Kept at 1 or more because 0 is read above as no sample yet.
    peer->last_receive_time = host->service_time > 1 ? host->service_time : 1;
    peer->earliest_timeout = 0;

    // Comes before the switch, which judges the handshake by the number and, in disconnect_later,
    // has to see the queues without this command.
    const std::uint8_t number = remove_sent_reliable_command(peer, acknowledged_number, header.channel_id);
    switch (peer->state) {
      // Only the acknowledgement of the verify connect completes the handshake; another one, or
      // one that matched nothing (number 0), stops the walk.
      case rudp_peer_state::acknowledging_connect:
        if (number != rudp_wire::verify_connect) {
          return -1;
        }
        notify_connect(host, peer);
        break;
      case rudp_peer_state::disconnecting:
        if (number != rudp_wire::disconnect) {
          return -1;
        }
        notify_disconnect(host, peer, walk.event);
        break;
      case rudp_peer_state::disconnect_later:
        // The postponed disconnect starts once the last outgoing command is gone, with the data
        // stored when it was asked for.
        if (!peer_has_outgoing_commands(peer)) {
          rudp_peer_disconnect_graceful(peer, peer->event_data);
        }
        break;
      default:
        break;
    }
    return 0;
  }

  // What follows depends on the state before the command. A connected peer asked for an
  // acknowledgement stays in acknowledging_disconnect so that one can still be sent; without that
  // request it is retired at once. A peer still in the handshake as acknowledging_connect or
  // connection_pending is simply reset. A repeated disconnect changes nothing.
  int handle_disconnect(walk_t &walk, const command_header &header, const std::uint8_t *command) {
    rudp_peer *peer = walk.peer;
    const rudp_peer_state state = peer->state;
    if (state == rudp_peer_state::disconnected || state == rudp_peer_state::retired ||
        state == rudp_peer_state::acknowledging_disconnect) {
      return 0;
    }
    peer_reset_queues(peer);
    if (state == rudp_peer_state::connection_succeeded || state == rudp_peer_state::disconnecting ||
        state == rudp_peer_state::connecting) {
      peer_dispatch_state(peer, rudp_peer_state::retired);
    } else if (state != rudp_peer_state::connected && state != rudp_peer_state::disconnect_later) {
      if (state == rudp_peer_state::connection_pending) {
        walk.host->recalculate_bandwidth_limits = 1;
      }
      rudp_peer_reset(peer);
    } else if (header.command & rudp_wire::flag_acknowledge) {
      peer_change_state(peer, rudp_peer_state::acknowledging_disconnect);
    } else {
      peer_dispatch_state(peer, rudp_peer_state::retired);
    }
    // A peer that was reset is already disconnected and gets no data; in the other states the
    // value is kept for later use.
    if (peer->state != rudp_peer_state::disconnected) {
      rudp_wire::reader r(command + 4, 4);
      peer->event_data = r.u32();
    }
    return 0;
  }

  int handle_ping(walk_t &walk, const command_header &, const std::uint8_t *) {
    // The acknowledgement is the answer.
    return carries_messages(walk.peer) ? 0 : -1;
  }

  int handle_bandwidth_limit(walk_t &walk, const command_header &, const std::uint8_t *command) {
    rudp_peer *peer = walk.peer;
    rudp_host *host = walk.host;
    if (!carries_messages(peer)) {
      return -1;
    }
    rudp_wire::reader r(command + 4, 8);
    // The peer is taken out of the count under its old bandwidth and put back under the new one,
    // so repeating the command does not count it twice.
    if (peer->incoming_bandwidth != 0) {
      --host->bandwidth_limited_peers;
    }
    peer->incoming_bandwidth = r.u32();
    peer->outgoing_bandwidth = r.u32();
    if (peer->incoming_bandwidth != 0) {
      ++host->bandwidth_limited_peers;
    }
    // Derived from the bandwidth just read, so it has to follow those reads.
    peer->window_size = window_size_for(host->outgoing_bandwidth, peer->incoming_bandwidth);
    return 0;
  }

  int handle_throttle_configure(walk_t &walk, const command_header &, const std::uint8_t *command) {
    rudp_peer *peer = walk.peer;
    if (!carries_messages(peer)) {
      return -1;
    }
    // The new interval takes effect at the next acknowledgement, where handle_acknowledge compares
    // it with the time since the epoch.
    rudp_wire::reader r(command + 4, 12);
    peer->packet_throttle_interval = r.u32();
    peer->packet_throttle_acceleration = r.u32();
    peer->packet_throttle_deceleration = r.u32();
    return 0;
  }

  // This host never connects out, so no peer is ever waiting for a verify connect.
  int handle_verify_connect(walk_t &, const command_header &, const std::uint8_t *) {
    return 0;
  }

}  // namespace rudp_detail
