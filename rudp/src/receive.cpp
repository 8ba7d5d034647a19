// One received datagram: header, peer lookup, and the walk over its commands.
#include "receive_walk.h"

namespace rudp_detail {

  namespace {

    using handler_t = int (*)(walk_t &, const command_header &, const std::uint8_t *);

    // Indexed by command number, so the order must follow rudp_wire::command. The walk rejects 0
    // and branches off connect before it looks here, so neither null entry is called.
    constexpr handler_t handlers[rudp_wire::command_count] = {
      nullptr,
      handle_acknowledge,
      nullptr,  // connect: handled by the walk, it creates the peer
      handle_verify_connect,
      handle_disconnect,
      handle_ping,
      handle_send_reliable,
      handle_send_unreliable,
      handle_send_fragment,
      handle_send_unsequenced,
      handle_bandwidth_limit,
      handle_throttle_configure,
      handle_send_unreliable_fragment,
    };

    // Runs after the handler and so sees the state it left: a disconnect that moved the peer to
    // acknowledging_disconnect is still acknowledged, while other commands no longer are. A peer
    // in acknowledging_connect queues none, since its verify connect already answers the connect.
    void acknowledge_if_asked(rudp_peer *peer, const command_header &header, std::uint16_t sent_time) {
      switch (peer->state) {
        case rudp_peer_state::disconnecting:
        case rudp_peer_state::acknowledging_connect:
        case rudp_peer_state::disconnected:
        case rudp_peer_state::retired:
          break;
        case rudp_peer_state::acknowledging_disconnect:
          if (header.number() == rudp_wire::disconnect) {
            peer_queue_acknowledgement(peer, header, sent_time);
          }
          break;
        default:
          peer_queue_acknowledgement(peer, header, sent_time);
          break;
      }
    }

  }  // namespace

  // Returns 1 when event holds something for the caller and 0 otherwise, also for datagrams
  // dropped early. A bad command stops the walk, but the commands before it have already taken
  // effect.
  int host_handle_datagram(rudp_host *host, rudp_event *event) {
    const std::uint8_t *data = host->received_data;
    const std::size_t length = host->received_data_length;
    if (length < rudp_wire::header_size_without_time) {
      return 0;
    }
    // A field of 0x9003 means sent time present, session 1, peer 3, and so a 4-byte header.
    const std::uint16_t field = rudp_wire::load16(data);
    const std::uint8_t session_id = static_cast<std::uint8_t>((field & rudp_wire::session_mask) >> rudp_wire::session_shift);
    const std::uint16_t peer_id = field & rudp_wire::peer_id_mask;
    const bool has_sent_time = (field & rudp_wire::header_flag_sent_time) != 0;
    const std::size_t header_size = has_sent_time ? rudp_wire::header_size_with_time : rudp_wire::header_size_without_time;
    if ((field & rudp_wire::header_flag_compressed) || length < header_size) {
      return 0;
    }
    const std::uint16_t sent_time = has_sent_time ? rudp_wire::load16(data + 2) : 0;

    rudp_peer *peer = nullptr;
    // The highest id stands for no peer yet, which leaves connect as the only command the walk
    // accepts first.
    if (peer_id != rudp_wire::maximum_peer_id) {
      if (peer_id >= host->peer_count) {
        return 0;
      }
      peer = &host->peers[peer_id];
      // A slot can be reused, and the session id tells datagrams of its earlier connection from
      // those of the present one.
      if (peer->state == rudp_peer_state::disconnected || peer->state == rudp_peer_state::retired ||
          (peer->outgoing_peer_id < rudp_wire::maximum_peer_id && session_id != peer->incoming_session_id)) {
        return 0;
      }
      // Id and session are 14 bits anyone can guess: only the address the
      // peer connected from may speak for it, or a stranger could end the
      // connection or have its traffic sent elsewhere.
      if (!rudp_address_equal(peer->address, host->received_address)) {
        ++host->foreign_datagrams;
        if (host->hooks.foreign_datagram != nullptr) {
          host->hooks.foreign_datagram(host->hooks.context, peer, &host->received_address);
        }
        return 0;
      }
      peer->local_address = host->received_destination;
      peer->incoming_data_total += static_cast<std::uint32_t>(length);
    }

    walk_t walk {host, event, peer, data, length, header_size};
    while (walk.position < length) {
      if (length - walk.position < 4) {
        break;
      }
      const std::uint8_t *command = data + walk.position;
      const command_header header {command[0], command[1], rudp_wire::load16(command + 2)};
      const std::uint8_t number = header.number();
      if (number == 0 || number >= rudp_wire::command_count) {
        break;
      }
      const std::size_t size = rudp_wire::command_sizes[number];
      if (length - walk.position < size) {
        break;
      }
      // Moves past the fixed part before the handler runs, so position then points at whatever
      // data follows the command.
      walk.position += size;
      if (walk.peer == nullptr && number != rudp_wire::connect) {
        break;
      }

      // A connect is accepted only while no peer is known, so a second one in the same datagram
      // ends the walk.
      if (number == rudp_wire::connect) {
        if (walk.peer != nullptr) {
          break;
        }
        walk.peer = handle_connect(host, command);
        if (walk.peer == nullptr) {
          break;
        }
      } else if (handlers[number](walk, header, command) < 0) {
        break;
      }

      // A command whose handler failed never gets here and stays unacknowledged. An
      // acknowledgement has to echo the sender's time, so without one the walk ends.
      if (header.command & rudp_wire::flag_acknowledge) {
        if (!has_sent_time) {
          break;
        }
        acknowledge_if_asked(walk.peer, header, sent_time);
      }
    }
    return event != nullptr && event->type != rudp_event_type::none ? 1 : 0;
  }

}  // namespace rudp_detail
