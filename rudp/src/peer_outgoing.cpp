// Queueing of commands to send and of acknowledgements to return.
#include "internal.h"

#include <cstring>

namespace rudp_detail {

  // Empties the queue from the front and frees the commands. Several commands can share one
  // packet, as peer_queue_outgoing counts one reference per command, so a packet is destroyed only
  // when the last command holding it goes.
  void remove_outgoing_commands(rudp_list &queue) {
    while (!list_empty(queue)) {
      auto *command = as<outgoing_command>(list_remove(list_begin(queue)));
      if (command->packet != nullptr && --command->packet->reference_count == 0) {
        rudp_packet_destroy(command->packet);
      }
      rudp_free(command);
    }
  }

  // Returns null when the allocation fails, with the packet's count and the sequence numbers
  // untouched. The caller's bytes are copied, so they may live on its stack, and size must fit
  // command->bytes.
  outgoing_command *peer_queue_outgoing(rudp_peer *peer, const std::uint8_t *bytes, std::size_t size,
                                        rudp_packet *packet, std::uint32_t offset, std::uint16_t length) {
    auto *command = allocate<outgoing_command>();
    if (command == nullptr) {
      return nullptr;
    }
    std::memcpy(command->bytes, bytes, size);
    command->size = static_cast<std::uint8_t>(size);
    command->fragment_offset = offset;
    command->fragment_length = length;
    command->packet = packet;
    if (packet != nullptr) {
      ++packet->reference_count;
    }
    // Runs last because the setup reads the packet and both fragment fields.
    peer_setup_outgoing(peer, command);
    return command;
  }

  // Assigns the sequence numbers and the queue time, and files the command.
  void peer_setup_outgoing(rudp_peer *peer, outgoing_command *command) {
    peer->outgoing_data_total += static_cast<std::uint32_t>(rudp_wire::command_sizes[command->number()]) +
                                 command->fragment_length;

    // Channel 255 is no index into channels, so these commands draw on the peer's own counter.
    if (command->channel_id() == rudp_wire::connection_channel) {
      ++peer->outgoing_reliable_sequence_number;
      command->reliable_sequence_number = peer->outgoing_reliable_sequence_number;
      command->unreliable_sequence_number = 0;
    } else {
      rudp_channel &channel = peer->channels[command->channel_id()];
      if (command->acknowledged()) {
        // Unreliable numbers count from the latest reliable one: after reliable 5, two unreliable
        // sends become (5,1) and (5,2), and the next reliable send becomes (6,0).
        ++channel.outgoing_reliable_sequence_number;
        channel.outgoing_unreliable_sequence_number = 0;
        command->reliable_sequence_number = channel.outgoing_reliable_sequence_number;
        command->unreliable_sequence_number = 0;
      } else if (command->unsequenced()) {
        ++peer->outgoing_unsequenced_group;
        command->reliable_sequence_number = 0;
        command->unreliable_sequence_number = 0;
      } else {
        // Later fragments of a message have a non-zero offset and reuse the number its first
        // fragment took, which ties them together.
        if (command->fragment_offset == 0) {
          ++channel.outgoing_unreliable_sequence_number;
        }
        command->reliable_sequence_number = channel.outgoing_reliable_sequence_number;
        command->unreliable_sequence_number = channel.outgoing_unreliable_sequence_number;
      }
    }

    command->send_attempts = 0;
    command->sent_time = 0;
    command->round_trip_timeout = 0;
    rudp_wire::store16(command->bytes + 2, command->reliable_sequence_number);
    // A host-wide running count, not a clock. It keeps the order of queueing known across the two
    // queues chosen below.
    command->queue_time = ++peer->host->total_queued;

    switch (command->number()) {
      case rudp_wire::send_unreliable:
        rudp_wire::store16(command->bytes + 4, command->unreliable_sequence_number);
        break;
      case rudp_wire::send_unsequenced:
        rudp_wire::store16(command->bytes + 4, peer->outgoing_unsequenced_group);
        break;
      default:
        break;
    }

    // Acknowledged commands without a packet, such as verify connect, stay in the general queue.
    rudp_list &queue = command->acknowledged() && command->packet != nullptr ? peer->outgoing_send_reliable_commands
                                                                            : peer->outgoing_commands;
    list_insert(list_end(queue), &command->link);
  }

  bool peer_queue_acknowledgement(rudp_peer *peer, const command_header &command, std::uint16_t sent_time) {
    if (command.channel_id < peer->channel_count) {
      // Acknowledging a command this far ahead would let the sender reuse
      // sequence numbers still in flight.
      const rudp_channel &channel = peer->channels[command.channel_id];
      // Sequence numbers fall into 16 windows of 4096. With the channel at 20480 (window 5),
      // windows 12 and 13 are refused, that is 49152 to 57343.
      std::uint16_t reliable_window = command.reliable_sequence_number / rudp_wire::reliable_window_size;
      const std::uint16_t current_window = channel.incoming_reliable_sequence_number / rudp_wire::reliable_window_size;
      // A smaller number is taken as wrapped: 100 after 61440 (window 15) counts as window 16, one
      // ahead, rather than fifteen behind.
      if (command.reliable_sequence_number < channel.incoming_reliable_sequence_number) {
        reliable_window += rudp_wire::reliable_windows;
      }
      if (reliable_window >= current_window + rudp_wire::free_reliable_windows - 1 &&
          reliable_window <= current_window + rudp_wire::free_reliable_windows) {
        return false;
      }
    }
    auto *ack = allocate<acknowledgement>();
    if (ack == nullptr) {
      return false;
    }
    peer->outgoing_data_total += rudp_wire::command_sizes[rudp_wire::acknowledge];
    ack->sent_time = sent_time;
    ack->command = command.command;
    ack->channel_id = command.channel_id;
    ack->reliable_sequence_number = command.reliable_sequence_number;
    list_insert(list_end(peer->acknowledgements), &ack->link);
    return true;
  }

}  // namespace rudp_detail
