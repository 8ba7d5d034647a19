// Assembly of outgoing datagrams: acknowledgements first, then queued
// commands, with retransmission time-outs, pings and the packet throttle.
#include "internal.h"

#include <cstring>

namespace rudp_detail {

  namespace {

    // The throttle runs from 0 to 32. A step of 7 shares no factor with 32, so the counter visits
    // all 32 values before repeating and drops are spread out instead of coming in one run.
    constexpr std::uint32_t throttle_scale = 32;
    constexpr std::uint32_t throttle_counter_step = 7;
    constexpr std::uint32_t packet_loss_interval = 10000;
    // Loss is a fixed-point fraction: 65536 stands for every packet lost.
    constexpr std::uint32_t packet_loss_scale = 65536;

    // The datagram being assembled for one peer.
    struct datagram_t {
      // The fill level and command count live in the host, not here, so only one datagram can be
      // under construction per host at a time.
      rudp_host *host;
      rudp_peer *peer;
      std::uint8_t *buffer;  // header space, then commands and data

      std::size_t &size() { return host->packet_size; }
      // Yields 0 rather than a wrapped, huge value once packet_size reaches the peer's mtu.
      std::size_t room() const { return peer->mtu > host->packet_size ? peer->mtu - host->packet_size : 0; }

      // Does not check for space; callers compare room() with the whole length first.
      void append(const void *bytes, std::size_t length) {
        std::memcpy(buffer + host->packet_size, bytes, length);
        host->packet_size += length;
      }
    };

    // Round trip time plus a margin of four variances, the margin being at most the round trip
    // time itself. With 100 ms and a variance of 10 the result is 140; with a variance of 50 it is
    // 200, not 300. A variance of 0 still gives a margin of up to 4.
    std::uint32_t round_trip_timeout(const rudp_peer *peer) {
      const std::uint32_t variance = peer->round_trip_time_variance == 0 ? 4 : 4 * peer->round_trip_time_variance;
      const std::uint32_t margin = peer->round_trip_time < variance ? peer->round_trip_time : variance;
      const std::uint32_t timeout = peer->round_trip_time + margin;
      // The cap leaves time for several attempts before timeout_maximum: with a maximum of 30000,
      // the base time-out stays at or below 6000.
      const std::uint32_t cap = peer->timeout_maximum / 5;
      return timeout < cap ? timeout : cap;
    }

    // Acknowledgements that don't fit stay in the list; the flag makes host_send_outgoing visit
    // this peer again in another pass.
    void send_acknowledgements(datagram_t &d) {
      rudp_peer *peer = d.peer;
      rudp_list_node *node = list_begin(peer->acknowledgements);
      while (node != list_end(peer->acknowledgements)) {
        if (d.host->command_count >= rudp_wire::maximum_packet_commands ||
            d.room() < rudp_wire::command_sizes[rudp_wire::acknowledge]) {
          peer->flags |= RUDP_PEER_FLAG_CONTINUE_SENDING;
          break;
        }
        auto *ack = as<acknowledgement>(node);
        // Step on before the entry is freed at the end of the loop body.
        node = node->next;
        std::uint8_t bytes[8];
        rudp_wire::writer w(bytes, sizeof(bytes));
        w.u8(rudp_wire::acknowledge);
        w.u8(ack->channel_id);
        // The number goes out twice, first in the common header's field, then as the number being
        // acknowledged.
        w.u16(ack->reliable_sequence_number);
        w.u16(ack->reliable_sequence_number);
        w.u16(ack->sent_time);
        d.append(bytes, sizeof(bytes));
        ++d.host->command_count;
        // Once the client has the acknowledgement of its disconnect the peer is gone.
        if ((ack->command & rudp_wire::command_mask) == rudp_wire::disconnect) {
          peer_dispatch_state(peer, rudp_peer_state::retired);
        }
        rudp_free(list_remove(&ack->link));
      }
    }

    // 1 when the peer was dropped.
    int check_timeouts(rudp_host *host, rudp_peer *peer, rudp_event *event) {
      // Commands whose time-out has passed go back to the queue they belong to, to be sent again
      // by check_outgoing_commands. The insert positions are the queue heads as they were on
      // entry, so retransmissions land ahead of everything unsent and keep their order among
      // themselves.
      rudp_list_node *node = list_begin(peer->sent_reliable_commands);
      rudp_list_node *insert_position = list_begin(peer->outgoing_commands);
      rudp_list_node *insert_send_reliable_position = list_begin(peer->outgoing_send_reliable_commands);
      while (node != list_end(peer->sent_reliable_commands)) {
        auto *command = as<outgoing_command>(node);
        node = node->next;
        if (time_difference(host->service_time, command->sent_time) < command->round_trip_timeout) {
          continue;
        }
        // earliest_timeout is the send time of the oldest expired command, with 0 meaning none. It
        // measures how long the peer has left something unacknowledged.
        if (peer->earliest_timeout == 0 || time_less(command->sent_time, peer->earliest_timeout)) {
          peer->earliest_timeout = command->sent_time;
        }
        const std::uint32_t silence = time_difference(host->service_time, peer->earliest_timeout);
        // The retry limit is compared with a power of two, not with the attempts: a limit of 32 is
        // reached at the 6th attempt, as 1 << 5 is 32. The test for 31 comes first so that the
        // shift stays within 32 bits.
        const bool retried_out = command->send_attempts >= 1 &&
                                 (command->send_attempts - 1 >= 31 ||
                                  (1u << (command->send_attempts - 1)) >= peer->timeout_limit);
        // Two ways to give up: silence for timeout_maximum regardless of retries, or enough
        // retries together with silence for timeout_minimum. The second keeps a burst of quick
        // retries on a fast link from dropping the peer too soon.
        if (peer->earliest_timeout != 0 &&
            (silence >= peer->timeout_maximum || (retried_out && silence >= peer->timeout_minimum))) {
          // The peer may have been reset by this call, which frees no slot but invalidates the
          // lists being walked, so the function returns at once.
          notify_disconnect(host, peer, event);
          return 1;
        }

        ++peer->packets_lost;
        std::uint32_t timeout = round_trip_timeout(peer);
        if (command->send_attempts > 0) {
          // The wait grows linearly with the attempts, up to timeout_limit times the base: a base
          // of 140 after three attempts gives 420.
          timeout *= command->send_attempts < peer->timeout_limit ? command->send_attempts : peer->timeout_limit;
        }
        command->round_trip_timeout = timeout;
        list_remove(&command->link);
        if (command->packet != nullptr) {
          // The data no longer counts as in transit until it is sent again, when
          // check_outgoing_commands adds it back. The subtraction stops at 0 because the total is
          // unsigned.
          peer->reliable_data_in_transit -= command->fragment_length <= peer->reliable_data_in_transit
                                              ? command->fragment_length
                                              : peer->reliable_data_in_transit;
          list_insert(insert_send_reliable_position, &command->link);
        } else {
          list_insert(insert_position, &command->link);
        }
        // next_timeout follows the head of the sent list. When the head was just moved away, it is
        // taken from the new head.
        if (node == list_begin(peer->sent_reliable_commands) && !list_empty(peer->sent_reliable_commands)) {
          const auto *first = as<outgoing_command>(node);
          peer->next_timeout = first->sent_time + first->round_trip_timeout;
        }
      }
      return 0;
    }

    // Sequence numbers are split into windows, and only the first number of a window, on its first
    // sending, can be blocked. Later numbers in the window and retransmissions pass, since their
    // window has already been entered.
    bool reliable_window_blocked(const rudp_channel &channel, const outgoing_command *command) {
      const std::uint16_t window = command->reliable_sequence_number / rudp_wire::reliable_window_size;
      if (command->send_attempts >= 1 || command->reliable_sequence_number % rudp_wire::reliable_window_size != 0) {
        return false;
      }
      const unsigned span = (1u << (rudp_wire::free_reliable_windows + 2)) - 1;  // ten windows from this one
      // The span is wrapped around the 16 windows. For window 10, the left shift sets bits 10 to
      // 15 and the right shift by 6 sets bits 0 to 3, giving 0xFC0F.
      const std::uint32_t in_use = ((span << window) | (span >> (rudp_wire::reliable_windows - window))) & 0xFFFF;
      // Blocked while the preceding window still counts a full set of commands, or while any
      // window in the span is in use, so that reused sequence numbers cannot be confused with
      // outstanding ones.
      return channel.reliable_windows[(window + rudp_wire::reliable_windows - 1) % rudp_wire::reliable_windows] >=
               rudp_wire::reliable_window_size ||
             (channel.used_reliable_windows & in_use) != 0;
    }

    // Drops an unreliable message the throttle refuses: this command and
    // every following one of the same message. Returns the next command.
    rudp_list_node *drop_throttled(rudp_peer *peer, outgoing_command *command, rudp_list_node *next) {
      const std::uint16_t reliable = command->reliable_sequence_number;
      const std::uint16_t unreliable = command->unreliable_sequence_number;
      for (;;) {
        // Each queued command holds one reference to its packet, so the packet goes with the last
        // command dropped. Unlike a packet that went out, it is destroyed without
        // RUDP_PACKET_FLAG_SENT.
        if (--command->packet->reference_count == 0) {
          rudp_packet_destroy(command->packet);
        }
        rudp_free(list_remove(&command->link));
        if (next == list_end(peer->outgoing_commands)) {
          return next;
        }
        command = as<outgoing_command>(next);
        // Fragments of one message share both sequence numbers, so a change in either marks the
        // start of the next message.
        if (command->reliable_sequence_number != reliable || command->unreliable_sequence_number != unreliable) {
          return next;
        }
        next = next->next;
      }
    }

    // Fills the datagram from the two outgoing queues; true when no reliable
    // command was added (a ping may then follow).
    bool check_outgoing_commands(datagram_t &d) {
      rudp_host *host = d.host;
      rudp_peer *peer = d.peer;
      bool window_wrap = false;
      bool can_ping = true;
      rudp_list_node *current = list_begin(peer->outgoing_commands);
      rudp_list_node *current_send_reliable = list_begin(peer->outgoing_send_reliable_commands);

      for (;;) {
        outgoing_command *command;
        const bool have_send_reliable = current_send_reliable != list_end(peer->outgoing_send_reliable_commands);
        // Merges the two queues by queue_time; on a tie the command from outgoing_commands goes
        // first.
        if (current != list_end(peer->outgoing_commands) &&
            !(have_send_reliable &&
              time_less(as<outgoing_command>(current_send_reliable)->queue_time, as<outgoing_command>(current)->queue_time))) {
          command = as<outgoing_command>(current);
          current = current->next;
        } else if (have_send_reliable) {
          command = as<outgoing_command>(current_send_reliable);
          current_send_reliable = current_send_reliable->next;
        } else {
          break;
        }

        rudp_channel *channel = nullptr;
        // A reliable command passes the sequence windows and the data window before it is taken.
        // One that is held back stays in its queue, while the loop goes on looking for commands
        // that may still be sent.
        if (command->acknowledged()) {
          if (command->channel_id() < peer->channel_count) {
            channel = &peer->channels[command->channel_id()];
            // Once one channel is blocked, later reliable commands on any channel are passed over
            // for this datagram. Only those with an id outside the channel array escape this test.
            if (window_wrap) {
              continue;
            }
            if (reliable_window_blocked(*channel, command)) {
              window_wrap = true;
              current_send_reliable = list_end(peer->outgoing_send_reliable_commands);
              continue;
            }
          }
          if (command->packet != nullptr) {
            // The throttle scales the data window: half throttle, 16 of 32, with a window of 65536
            // allows 32768 bytes. The floor of one mtu keeps reliable data moving even at throttle
            // 0.
            std::uint32_t window = (peer->packet_throttle * peer->window_size) / throttle_scale;
            if (window < peer->mtu) {
              window = peer->mtu;
            }
            if (peer->reliable_data_in_transit + command->fragment_length > window) {
              // Setting the cursor to the end gives up on the send-reliable queue, whose commands
              // would face the same limit; the other queue is still searched.
              current_send_reliable = list_end(peer->outgoing_send_reliable_commands);
              continue;
            }
          }
          can_ping = false;
        }

        const std::size_t command_size = rudp_wire::command_sizes[command->number()];
        // Command and data must fit together, as they are never split between datagrams. Nothing
        // has been changed on the command yet, so it simply waits for the next pass.
        if (host->command_count >= rudp_wire::maximum_packet_commands || d.room() < command_size ||
            (command->packet != nullptr && d.room() < command_size + command->fragment_length)) {
          peer->flags |= RUDP_PEER_FLAG_CONTINUE_SENDING;
          break;
        }

        if (command->acknowledged()) {
          // A window counts each command once, at its first sending; a retransmission is still
          // counted from before.
          if (channel != nullptr && command->send_attempts < 1) {
            const std::uint16_t window = command->reliable_sequence_number / rudp_wire::reliable_window_size;
            channel->used_reliable_windows |= static_cast<std::uint16_t>(1u << window);
            ++channel->reliable_windows[window];
          }
          ++command->send_attempts;
          // Only a command without a time-out gets one here; a retransmission keeps the longer one
          // set by check_timeouts.
          if (command->round_trip_timeout == 0) {
            command->round_trip_timeout = round_trip_timeout(peer);
          }
          // Tested before the insertion below: a command entering an empty list becomes its head,
          // the one next_timeout stands for.
          if (list_empty(peer->sent_reliable_commands)) {
            peer->next_timeout = host->service_time + command->round_trip_timeout;
          }
          list_insert(list_end(peer->sent_reliable_commands), list_remove(&command->link));
          command->sent_time = host->service_time;
          // The header must carry the time, because acknowledgements of reliable commands echo it.
          host->header_flags |= rudp_wire::header_flag_sent_time;
          peer->reliable_data_in_transit += command->fragment_length;
        } else {
          // Only the first fragment advances the counter and decides for the whole message;
          // sending part of one would be useless. At throttle 32 nothing is dropped, as the
          // counter stops at 31; at 16, the values 0 to 16 pass, 17 of every 32 messages.
          if (command->packet != nullptr && command->fragment_offset == 0) {
            peer->packet_throttle_counter = (peer->packet_throttle_counter + throttle_counter_step) % throttle_scale;
            if (peer->packet_throttle_counter > peer->packet_throttle) {
              // Unreliable commands only ever come from the outgoing queue.
              current = drop_throttled(peer, command, current);
              continue;
            }
          }
          list_remove(&command->link);
        }

        d.append(command->bytes, command->size);
        ++host->command_count;
        ++peer->packets_sent;
        if (command->packet != nullptr) {
          // The data is copied into the datagram, so the packet is not needed for the send itself.
          d.append(command->packet->data + command->fragment_offset, command->fragment_length);
          if (!command->acknowledged()) {
            // Kept until after the socket call, when release_sent_unreliable_commands marks the
            // packet as sent and frees the command.
            list_insert(list_end(peer->sent_unreliable_commands), &command->link);
          }
        } else if (!command->acknowledged()) {
          rudp_free(command);
        }
      }
      return can_ping;
    }

    void update_packet_loss(rudp_host *host, rudp_peer *peer) {
      if (peer->packet_loss_epoch == 0) {
        peer->packet_loss_epoch = host->service_time;
      } else if (time_difference(host->service_time, peer->packet_loss_epoch) >= packet_loss_interval &&
                 peer->packets_sent > 0) {
        // Widened to 64 bits because the product with 65536 overflows 32 bits from 65536 lost
        // packets on. Losing 5 of 100 gives 3276.
        const std::uint32_t loss =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(peer->packets_lost) * packet_loss_scale / peer->packets_sent);
        const std::uint32_t change = loss > peer->packet_loss ? loss - peer->packet_loss : peer->packet_loss - loss;
        // Both are running averages, and the variance uses the loss from before this update.
        // Starting from 0, a loss of 3276 gives a variance of 819 and a packet_loss of 409.
        peer->packet_loss_variance = (peer->packet_loss_variance * 3 + change) / 4;
        peer->packet_loss = (peer->packet_loss * 7 + loss) / 8;
        peer->packet_loss_epoch = host->service_time;
        peer->packets_sent = 0;
        peer->packets_lost = 0;
      }
    }

    void release_sent_unreliable_commands(rudp_peer *peer) {
      while (!list_empty(peer->sent_unreliable_commands)) {
        auto *command = as<outgoing_command>(list_remove(list_begin(peer->sent_unreliable_commands)));
        // A packet still referenced elsewhere survives; only the last reference sets the flag and
        // destroys it.
        if (command->packet != nullptr && --command->packet->reference_count == 0) {
          command->packet->flags |= RUDP_PACKET_FLAG_SENT;
          rudp_packet_destroy(command->packet);
        }
        rudp_free(command);
      }
    }

  }  // namespace

  // Ends a peer that stopped answering. The comparisons rely on the declaration order of
  // rudp_peer_state. A peer that was still being accepted is reset without an event, while one in
  // the connecting state does produce one.
  void notify_disconnect(rudp_host *host, rudp_peer *peer, rudp_event *event) {
    if (peer->state >= rudp_peer_state::connection_pending) {
      host->recalculate_bandwidth_limits = 1;
    }
    if (peer->state != rudp_peer_state::connecting && peer->state < rudp_peer_state::connection_succeeded) {
      rudp_peer_reset(peer);
    } else if (event != nullptr) {
      event->type = rudp_event_type::disconnect;
      // The pointer stays usable after the reset, as peers live in the host's array; the event is
      // filled in first.
      event->peer = peer;
      event->data = 0;
      rudp_peer_reset(peer);
    } else {
      // With no event to fill, the peer is parked as retired, and host_dispatch_incoming reports
      // the disconnect later.
      peer->event_data = 0;
      peer_dispatch_state(peer, rudp_peer_state::retired);
    }
  }

  // Sends at most one datagram per peer and pass, repeating while some peer has more to send, so
  // one busy peer cannot hold up the rest. Returns 1 with an event, -1 on a socket failure, else
  // 0.
  int host_send_outgoing(rudp_host *host, rudp_event *event, bool check_for_timeouts) {
    host->continue_sending = 1;
    for (int pass = 0; host->continue_sending; ++pass) {
      host->continue_sending = 0;
      for (std::size_t i = 0; i < host->peer_count; ++i) {
        rudp_peer *peer = &host->peers[i];
        if (peer->state == rudp_peer_state::disconnected || peer->state == rudp_peer_state::retired ||
            (pass > 0 && !(peer->flags & RUDP_PEER_FLAG_CONTINUE_SENDING))) {
          continue;
        }
        peer->flags &= ~RUDP_PEER_FLAG_CONTINUE_SENDING;
        host->header_flags = 0;
        host->command_count = 0;
        // Room for the longer header is reserved up front, since whether a sent time is needed is
        // known only after the commands are in.
        host->packet_size = rudp_wire::header_size_with_time;
        datagram_t d {host, peer, host->packet_data[1]};

        if (!list_empty(peer->acknowledgements)) {
          send_acknowledgements(d);
        }
        // Runs before the queues are read, so expired commands can go out again in this very
        // datagram.
        if (check_for_timeouts && !list_empty(peer->sent_reliable_commands) &&
            time_greater_equal(host->service_time, peer->next_timeout) && check_timeouts(host, peer, event) == 1) {
          // A peer can be dropped without an event, in which case the loop moves on to the next
          // one.
          if (event != nullptr && event->type != rudp_event_type::none) {
            return 1;
          }
          continue;
        }
        const bool nothing_queued = list_empty(peer->outgoing_commands) && list_empty(peer->outgoing_send_reliable_commands);
        // A ping is added only when no reliable command is outstanding, as one would already draw
        // an acknowledgement. The second fill picks up what peer_ping queued.
        if ((nothing_queued || check_outgoing_commands(d)) && list_empty(peer->sent_reliable_commands) &&
            time_difference(host->service_time, peer->last_receive_time) >= peer->ping_interval &&
            d.room() >= rudp_wire::command_sizes[rudp_wire::ping]) {
          peer_ping(peer);
          check_outgoing_commands(d);
        }
        if (host->command_count == 0) {
          if (peer->flags & RUDP_PEER_FLAG_CONTINUE_SENDING) {
            host->continue_sending = 1;
          }
          continue;
        }

        update_packet_loss(host, peer);

        // The header sits right in front of the commands; without a sent
        // time it is 2 bytes and starts 2 bytes later.
        std::uint8_t *start = d.buffer;
        std::size_t header_size = rudp_wire::header_size_with_time;
        if (!(host->header_flags & rudp_wire::header_flag_sent_time)) {
          start += 2;
          header_size = rudp_wire::header_size_without_time;
        }
        std::uint16_t field = host->header_flags;
        if (peer->outgoing_peer_id < rudp_wire::maximum_peer_id) {
          field |= static_cast<std::uint16_t>(peer->outgoing_session_id << rudp_wire::session_shift);
        }
        field |= peer->outgoing_peer_id;
        rudp_wire::store16(start, field);
        if (header_size == rudp_wire::header_size_with_time) {
          rudp_wire::store16(start + 2, static_cast<std::uint16_t>(host->service_time & 0xFFFF));
        }

        peer->last_send_time = host->service_time;
        // Networks that drop marked datagrams show up as a connect that never
        // completes; give up the marking for good.
        if ((peer->state == rudp_peer_state::connecting || peer->state == rudp_peer_state::acknowledging_connect) &&
            peer->packets_lost == 3 && !host->traffic_class_disabled) {
          rudp_socket_set_option(host->socket, RUDP_SOCKOPT_QOS, 0);
          host->traffic_class_disabled = 1;
        }

        // With 20 bytes of commands packet_size is 24; without a sent time the start moves by 2
        // and 22 bytes are sent.
        const rudp_buffer buffer {start, host->packet_size - (start - d.buffer)};
        const int sent = rudp_socket_send(host->socket, &peer->address, &peer->local_address, &buffer, 1);
        // Done whatever the send returned, since unreliable commands are not retried.
        release_sent_unreliable_commands(peer);
        // A delayed disconnect begins once the last queued command has left.
        if (peer->state == rudp_peer_state::disconnect_later && !peer_has_outgoing_commands(peer)) {
          peer_start_disconnect(peer, peer->event_data);
        }
        if (sent < 0) {
          return -1;
        }
        host->total_sent_data += static_cast<std::uint32_t>(sent);
        ++host->total_sent_packets;
        if (peer->flags & RUDP_PEER_FLAG_CONTINUE_SENDING) {
          host->continue_sending = 1;
        }
      }
    }
    return 0;
  }

}  // namespace rudp_detail

// Sends what is queued at once, outside a service pass. It lives with the
// sending, not the service loop, so the peer operations that need the wire
// now do not reach back up into the loop that drives them.
void rudp_host_flush(rudp_host *host) {
  host->service_time = rudp_detail::host_now(host);
  // With no event and no time-out check, a flush neither reports anything nor drops a peer for
  // silence.
  rudp_detail::host_send_outgoing(host, nullptr, false);
}
