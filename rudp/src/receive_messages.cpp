// Commands that carry messages: reliable, unreliable and unsequenced sends
// and the two kinds of fragments.
#include "receive_walk.h"

#include <cstring>

namespace rudp_detail {

  namespace {

    // Folds the queue's three results into the handlers' two: only a failure ends the walk. A
    // discarded message returns 0, so the commands behind it in the same datagram are still
    // handled.
    int queue_message(walk_t &walk, const incoming_request &request) {
      incoming_command *queued = nullptr;
      return peer_queue_incoming(walk.peer, request, &queued) == queue_result::failed ? -1 : 0;
    }

    // The channel id comes off the wire, so it is checked here before a handler indexes
    // peer->channels with it.
    bool accepts_messages_on(const rudp_peer *peer, std::uint8_t channel_id) {
      return channel_id < peer->channel_count && carries_messages(peer);
    }

    // One fragment in host byte order; data points into the received datagram and is valid only
    // while that buffer is.
    struct fragment_t {
      std::uint16_t start_sequence_number;
      std::uint16_t length;
      std::uint32_t count;
      std::uint32_t number;
      std::uint32_t total_length;
      std::uint32_t offset;
      const std::uint8_t *data;
    };

    // Reads a fragment and its data and checks it against itself and the
    // host's limits; false means malformed (the walk stops).
    bool read_fragment(walk_t &walk, const std::uint8_t *command, fragment_t &f) {
      // The 4 bytes skipped are the common command header, which the caller hands over already
      // parsed. Both fragment kinds share this layout, so one size serves both.
      rudp_wire::reader r(command + 4, rudp_wire::command_sizes[rudp_wire::send_fragment] - 4);
      f.start_sequence_number = r.u16();
      f.length = r.u16();
      f.count = r.u32();
      f.number = r.u32();
      f.total_length = r.u32();
      f.offset = r.u32();
      // An empty fragment would count towards completion without contributing a byte.
      if (f.length == 0) {
        return false;
      }
      f.data = take_data(walk, f.length);
      return f.data != nullptr;
    }

    // A peer's declared total decides what is allocated before the second
    // fragment arrives, so it is bounded by the largest message the host
    // accepts, and every fragment must fit inside it.
    bool fragment_consistent(const rudp_host *host, const fragment_t &f) {
      // The order matters: offset < total_length is tested before the subtraction, which therefore
      // cannot wrap. With a total of 1000 and an offset of 900, up to 100 bytes pass. Requiring
      // total_length >= count leaves at least one byte per fragment, and number < count also
      // rejects a count of 0.
      return f.count <= rudp_wire::maximum_fragment_count && f.number < f.count &&
             f.total_length <= host->maximum_packet_size && f.total_length <= host->maximum_fragmented_message &&
             f.total_length >= f.count && f.offset < f.total_length && f.length <= f.total_length - f.offset;
    }

    // Copies a fragment into its message once; true when the message is complete.
    bool store_fragment(incoming_command *message, const fragment_t &f) {
      // One bit per fragment in 32-bit words: fragment 37 is bit 5 of word 1.
      const std::uint32_t bit = 1u << (f.number % 32);
      if (message->fragments[f.number / 32] & bit) {
        return false;
      }
      // Counted down only for a first arrival; a repeated fragment returned above, so it can
      // neither finish a message early nor finish it twice.
      --message->fragments_remaining;
      message->fragments[f.number / 32] |= bit;
      std::size_t length = f.length;
      if (f.offset + length > message->packet->data_length) {
        length = message->packet->data_length - f.offset;
      }
      std::memcpy(message->packet->data + f.offset, f.data, length);
      return message->fragments_remaining == 0;
    }

    // A fragment may join a queued message only if kind, total size and fragment count agree. The
    // bitmap and the buffer were sized from the first fragment, so a differing one could index
    // outside them.
    bool same_message(const incoming_command *c, std::uint8_t number, const fragment_t &f) {
      return c->number() == number && c->packet->data_length == f.total_length && c->fragment_count == f.count;
    }

    // Reliable fragments are ordered by their start number; unreliable ones
    // by the reliable number they follow and their start number.
    int handle_fragment(walk_t &walk, const command_header &header, const std::uint8_t *command, bool reliable) {
      rudp_peer *peer = walk.peer;
      if (!accepts_messages_on(peer, header.channel_id)) {
        return -1;
      }
      fragment_t f;
      if (!read_fragment(walk, command, f)) {
        return -1;
      }
      rudp_channel &channel = peer->channels[header.channel_id];
      // From here on the fragment's data has been taken from the walk, so returning 0 drops this
      // fragment alone and the walk goes on with the next command.
      if (!reliable_window_in_reach(channel, reliable ? f.start_sequence_number : header.reliable_sequence_number)) {
        return 0;
      }
      // Under the current reliable number, start numbers up to the last unreliable one are already
      // past.
      if (!reliable && header.reliable_sequence_number == channel.incoming_reliable_sequence_number &&
          f.start_sequence_number <= channel.incoming_unreliable_sequence_number) {
        return 0;
      }
      if (!fragment_consistent(walk.host, f)) {
        return -1;
      }

      const std::uint8_t number = reliable ? rudp_wire::send_fragment : rudp_wire::send_unreliable_fragment;
      incoming_command *message =
        reliable ? find_reliable(channel, f.start_sequence_number).match
                 : find_unreliable(channel, header.reliable_sequence_number, f.start_sequence_number).match;
      if (message != nullptr && !same_message(message, number, f)) {
        return -1;
      }
      if (message == nullptr) {
        // No data is passed, only the full size: whichever fragment arrives first creates the
        // message, then goes through store_fragment like the others.
        incoming_request request {header, f.start_sequence_number, nullptr, f.total_length,
                                  RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT, f.count};
        if (reliable) {
          // The message is filed under its start number, not the fragment's own number. Fragments
          // 7, 8 and 9 with start 7 all find the same entry through find_reliable.
          request.header.reliable_sequence_number = f.start_sequence_number;
          request.unreliable_sequence_number = 0;
          request.flags = RUDP_PACKET_FLAG_RELIABLE;
        }
        switch (peer_queue_incoming(peer, request, &message)) {
          case queue_result::failed:
            return -1;
          case queue_result::discarded:
            // Part of a message already delivered (its acknowledgement was
            // lost): acknowledged again, nothing stored.
            return 0;
          case queue_result::queued:
            break;
        }
      }
      // Dispatch is needed only on completion, as an unfinished message cannot be delivered.
      if (store_fragment(message, f)) {
        if (reliable) {
          peer_dispatch_incoming_reliable(peer, &channel);
        } else {
          peer_dispatch_incoming_unreliable(peer, &channel);
        }
      }
      return 0;
    }

  }  // namespace

  int handle_send_reliable(walk_t &walk, const command_header &header, const std::uint8_t *command) {
    if (!accepts_messages_on(walk.peer, header.channel_id)) {
      return -1;
    }
    // A length of 0 is accepted here: take_data then returns a non-null pointer and the message is
    // queued empty.
    const std::uint16_t length = rudp_wire::load16(command + 4);
    const std::uint8_t *data = take_data(walk, length);
    if (data == nullptr) {
      return -1;
    }
    return queue_message(walk, {header, 0, data, length, RUDP_PACKET_FLAG_RELIABLE, 0});
  }

  int handle_send_unreliable(walk_t &walk, const command_header &header, const std::uint8_t *command) {
    if (!accepts_messages_on(walk.peer, header.channel_id)) {
      return -1;
    }
    const std::uint16_t unreliable_number = rudp_wire::load16(command + 4);
    const std::uint16_t length = rudp_wire::load16(command + 6);
    const std::uint8_t *data = take_data(walk, length);
    if (data == nullptr) {
      return -1;
    }
    return queue_message(walk, {header, unreliable_number, data, length, 0, 0});
  }

  int handle_send_unsequenced(walk_t &walk, const command_header &header, const std::uint8_t *command) {
    rudp_peer *peer = walk.peer;
    if (!accepts_messages_on(peer, header.channel_id)) {
      return -1;
    }
    const std::uint16_t group_field = rudp_wire::load16(command + 4);
    const std::uint16_t length = rudp_wire::load16(command + 6);
    const std::uint8_t *data = take_data(walk, length);
    if (data == nullptr) {
      return -1;
    }
    // With a window of 1024, for example, group 2050 has index 2 and belongs to the window
    // starting at 2048.
    const std::uint32_t index = group_field % rudp_wire::unsequenced_window_size;
    std::uint32_t group = group_field;
    // A number below the window start is read as having wrapped past 65535. With a start of 64512,
    // group 5 becomes 65541, which is 1029 ahead.
    if (group < peer->incoming_unsequenced_group) {
      group += 0x10000;
    }
    // Old groups end up here too: with a start of 2048, group 2000 becomes 67536, too far ahead,
    // and is dropped without ending the walk.
    if (group >= static_cast<std::uint32_t>(peer->incoming_unsequenced_group) +
                   rudp_wire::free_unsequenced_windows * rudp_wire::unsequenced_window_size) {
      return 0;
    }
    group &= 0xFFFF;
    // Entering another window moves the start and forgets all bits. The bitmap covers one window
    // only; groups from earlier ones are caught by the distance check above.
    if (group - index != peer->incoming_unsequenced_group) {
      peer->incoming_unsequenced_group = static_cast<std::uint16_t>(group - index);
      std::memset(peer->unsequenced_window, 0, sizeof(peer->unsequenced_window));
    } else if (peer->unsequenced_window[index / 32] & (1u << (index % 32))) {
      return 0;
    }
    incoming_command *queued = nullptr;
    switch (peer_queue_incoming(peer, {header, 0, data, length, RUDP_PACKET_FLAG_UNSEQUENCED, 0}, &queued)) {
      case queue_result::failed:
        return -1;
      case queue_result::queued:
        // The bit is set only once the message is queued, so a discarded one is not remembered as
        // received.
        peer->unsequenced_window[index / 32] |= 1u << (index % 32);
        break;
      case queue_result::discarded:
        break;
    }
    return 0;
  }

  int handle_send_fragment(walk_t &walk, const command_header &header, const std::uint8_t *command) {
    return handle_fragment(walk, header, command, true);
  }

  int handle_send_unreliable_fragment(walk_t &walk, const command_header &header, const std::uint8_t *command) {
    return handle_fragment(walk, header, command, false);
  }

}  // namespace rudp_detail
