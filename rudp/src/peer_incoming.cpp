// Received messages: ordering per channel, reassembly bookkeeping and the
// hand-over to the dispatched queue that the application reads.
#include "internal.h"

#include <cstring>

namespace rudp_detail {

  namespace {

    incoming_command *incoming_at(rudp_list_node *node) {
      return as<incoming_command>(node);
    }

    void deliver(rudp_peer *peer, rudp_list_node *node) {
      list_insert(list_end(peer->dispatched_commands), list_remove(node));
    }

  }  // namespace

  // Whether the reliable window of a sequence number is the channel's current
  // one or one of the next six.
  bool reliable_window_in_reach(const rudp_channel &channel, std::uint16_t reliable_sequence_number) {
    std::uint32_t window = reliable_sequence_number / rudp_wire::reliable_window_size;
    const std::uint32_t current = channel.incoming_reliable_sequence_number / rudp_wire::reliable_window_size;
    if (reliable_sequence_number < channel.incoming_reliable_sequence_number) {
      window += rudp_wire::reliable_windows;
    }
    return window >= current && window < current + rudp_wire::free_reliable_windows - 1;
  }

  // Both queues are kept in sequence order relative to the channel's
  // incoming number (sequence numbers wrap); the search runs from the back,
  // where new commands usually belong.
  queue_position find_reliable(rudp_channel &channel, std::uint16_t reliable) {
    const std::uint16_t incoming = channel.incoming_reliable_sequence_number;
    rudp_list_node *end = list_end(channel.incoming_reliable_commands);
    rudp_list_node *position = end->previous;
    for (; position != end; position = position->previous) {
      incoming_command *c = incoming_at(position);
      if (reliable >= incoming) {
        if (c->reliable_sequence_number < incoming) {
          continue;
        }
      } else if (c->reliable_sequence_number >= incoming) {
        break;
      }
      if (c->reliable_sequence_number <= reliable) {
        if (c->reliable_sequence_number == reliable) {
          return {position, c};
        }
        break;
      }
    }
    return {position, nullptr};
  }

  queue_position find_unreliable(rudp_channel &channel, std::uint16_t reliable, std::uint16_t unreliable) {
    const std::uint16_t incoming = channel.incoming_reliable_sequence_number;
    rudp_list_node *end = list_end(channel.incoming_unreliable_commands);
    rudp_list_node *position = end->previous;
    for (; position != end; position = position->previous) {
      incoming_command *c = incoming_at(position);
      if (c->number() == rudp_wire::send_unsequenced) {
        continue;
      }
      if (reliable >= incoming) {
        if (c->reliable_sequence_number < incoming) {
          continue;
        }
      } else if (c->reliable_sequence_number >= incoming) {
        break;
      }
      if (c->reliable_sequence_number < reliable) {
        break;
      }
      if (c->reliable_sequence_number > reliable) {
        continue;
      }
      if (c->unreliable_sequence_number <= unreliable) {
        if (c->unreliable_sequence_number == unreliable) {
          return {position, c};
        }
        break;
      }
    }
    return {position, nullptr};
  }

  void release_incoming_command(rudp_peer *peer, incoming_command *command, bool delivered) {
    if (!delivered && command->packet != nullptr) {
      rudp_packet *packet = command->packet;
      peer->total_waiting_data -= packet->data_length <= peer->total_waiting_data ? packet->data_length
                                                                                  : peer->total_waiting_data;
      if (--packet->reference_count == 0) {
        rudp_packet_destroy(packet);
      }
    }
    rudp_free(command->fragments);
    rudp_free(command);
  }

  void remove_incoming_commands(rudp_peer *peer, rudp_list &queue) {
    while (!list_empty(queue)) {
      release_incoming_command(peer, incoming_at(list_remove(list_begin(queue))), false);
    }
  }

  queue_result peer_queue_incoming(rudp_peer *peer, const incoming_request &request, incoming_command **queued) {
    rudp_channel &channel = peer->channels[request.header.channel_id];
    if (peer->state == rudp_peer_state::disconnect_later) {
      return queue_result::discarded;
    }
    const std::uint8_t number = request.header.number();
    const std::uint16_t incoming = channel.incoming_reliable_sequence_number;
    std::uint16_t reliable = 0;
    std::uint16_t unreliable = 0;
    if (number != rudp_wire::send_unsequenced) {
      reliable = request.header.reliable_sequence_number;
      if (!reliable_window_in_reach(channel, reliable)) {
        return queue_result::discarded;
      }
    }

    rudp_list_node *position = nullptr;
    switch (number) {
      case rudp_wire::send_fragment:
      case rudp_wire::send_reliable: {
        if (reliable == incoming) {
          return queue_result::discarded;
        }
        const queue_position found = find_reliable(channel, reliable);
        if (found.match != nullptr) {
          return queue_result::discarded;
        }
        position = found.after;
        break;
      }
      case rudp_wire::send_unreliable:
      case rudp_wire::send_unreliable_fragment: {
        unreliable = request.unreliable_sequence_number;
        if (reliable == incoming && unreliable <= channel.incoming_unreliable_sequence_number) {
          return queue_result::discarded;
        }
        const queue_position found = find_unreliable(channel, reliable, unreliable);
        if (found.match != nullptr) {
          return queue_result::discarded;
        }
        position = found.after;
        break;
      }
      case rudp_wire::send_unsequenced:
        position = list_end(channel.incoming_unreliable_commands)->previous;
        break;
      default:
        return queue_result::discarded;
    }

    if (peer->total_waiting_data >= peer->host->maximum_waiting_data) {
      return queue_result::failed;
    }
    rudp_packet *packet = rudp_packet_create(request.data, request.length, request.flags);
    if (packet == nullptr) {
      return queue_result::failed;
    }
    auto *command = allocate<incoming_command>();
    if (command == nullptr) {
      rudp_packet_destroy(packet);
      return queue_result::failed;
    }
    command->reliable_sequence_number = reliable;
    command->unreliable_sequence_number = unreliable;
    command->command = request.header.command;
    command->channel_id = request.header.channel_id;
    command->fragment_count = request.fragment_count;
    command->fragments_remaining = request.fragment_count;
    command->packet = packet;
    if (request.fragment_count > 0) {
      const std::size_t words = (request.fragment_count + 31) / 32;
      command->fragments = static_cast<std::uint32_t *>(rudp_malloc(words * sizeof(std::uint32_t)));
      if (command->fragments == nullptr) {
        rudp_free(command);
        rudp_packet_destroy(packet);
        return queue_result::failed;
      }
      std::memset(command->fragments, 0, words * sizeof(std::uint32_t));
    }
    ++packet->reference_count;
    peer->total_waiting_data += packet->data_length;
    list_insert(position->next, &command->link);
    *queued = command;

    // A fragmented message is dispatched by its fragment handler once complete.
    if (request.fragment_count == 0) {
      if (number == rudp_wire::send_reliable) {
        peer_dispatch_incoming_reliable(peer, &channel);
      } else {
        peer_dispatch_incoming_unreliable(peer, &channel);
      }
    }
    return queue_result::queued;
  }

  void peer_dispatch_incoming_reliable(rudp_peer *peer, rudp_channel *channel) {
    rudp_list_node *begin = list_begin(channel->incoming_reliable_commands);
    rudp_list_node *end = list_end(channel->incoming_reliable_commands);
    rudp_list_node *current = begin;
    for (; current != end; current = current->next) {
      const incoming_command *c = incoming_at(current);
      if (c->fragments_remaining > 0 ||
          c->reliable_sequence_number != static_cast<std::uint16_t>(channel->incoming_reliable_sequence_number + 1)) {
        break;
      }
      // A fragmented message used one reliable number per fragment.
      channel->incoming_reliable_sequence_number =
        static_cast<std::uint16_t>(c->reliable_sequence_number + (c->fragment_count > 0 ? c->fragment_count - 1 : 0));
    }
    if (current == begin) {
      return;
    }
    channel->incoming_unreliable_sequence_number = 0;
    list_move(list_end(peer->dispatched_commands), begin, current->previous);
    peer_mark_for_dispatch(peer);
    if (!list_empty(channel->incoming_unreliable_commands)) {
      peer_dispatch_incoming_unreliable(peer, channel);
    }
  }

  // Unsequenced messages go out at once. Unreliable messages of the current
  // reliable number go out in order as soon as they are complete; an
  // incomplete one that a later complete one overtakes is dropped, and so is
  // anything left behind by the reliable numbers.
  void peer_dispatch_incoming_unreliable(rudp_peer *peer, rudp_channel *channel) {
    rudp_list &queue = channel->incoming_unreliable_commands;
    const std::uint16_t incoming = channel->incoming_reliable_sequence_number;

    const rudp_list_node *last_complete = nullptr;
    for (rudp_list_node *node = list_begin(queue); node != list_end(queue); node = node->next) {
      const incoming_command *c = incoming_at(node);
      if (c->number() != rudp_wire::send_unsequenced && c->reliable_sequence_number == incoming &&
          c->fragments_remaining == 0) {
        last_complete = node;
      }
    }

    bool delivered = false;
    bool before_last_complete = last_complete != nullptr;
    for (rudp_list_node *node = list_begin(queue), *next; node != list_end(queue); node = next) {
      next = node->next;
      incoming_command *c = incoming_at(node);
      const bool is_last_complete = node == last_complete;
      if (c->number() == rudp_wire::send_unsequenced) {
        deliver(peer, node);
        delivered = true;
      } else if (c->reliable_sequence_number == incoming) {
        if (c->fragments_remaining == 0) {
          channel->incoming_unreliable_sequence_number = c->unreliable_sequence_number;
          deliver(peer, node);
          delivered = true;
        } else if (before_last_complete) {
          release_incoming_command(peer, incoming_at(list_remove(node)), false);
        }
      } else if (!reliable_window_in_reach(*channel, c->reliable_sequence_number)) {
        release_incoming_command(peer, incoming_at(list_remove(node)), false);
      }
      if (is_last_complete) {
        before_last_complete = false;
      }
    }
    if (delivered) {
      peer_mark_for_dispatch(peer);
    }
  }

}  // namespace rudp_detail
