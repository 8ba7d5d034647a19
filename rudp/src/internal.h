#pragma once
// Records and operations shared by the transport's files.

#include "list.h"
#include "protocol.h"
#include "rudp/rudp.h"

#include <new>

namespace rudp_detail {

  // ---- time (milliseconds modulo 2^32) ----

  constexpr std::uint32_t time_overflow = 86'400'000;  // one day

  // a is earlier than b when b lies less than a day after it.
  inline bool time_less(std::uint32_t a, std::uint32_t b) {
    return a != b && static_cast<std::uint32_t>(b - a) < time_overflow;
  }

  inline bool time_greater_equal(std::uint32_t a, std::uint32_t b) {
    return !time_less(a, b);
  }

  inline std::uint32_t time_difference(std::uint32_t later, std::uint32_t earlier) {
    return later - earlier;
  }

  inline std::uint32_t host_now(rudp_host *host) {
    return host->clock.now(host->clock.context);
  }

  // ---- command records ----

  struct outgoing_command {
    rudp_list_node link;
    std::uint8_t bytes[rudp_wire::largest_command];  // the command as it goes on the wire
    std::uint8_t size;
    std::uint16_t reliable_sequence_number;
    std::uint16_t unreliable_sequence_number;
    std::uint32_t queue_time;
    std::uint32_t sent_time;
    std::uint32_t round_trip_timeout;
    std::uint16_t send_attempts;
    std::uint32_t fragment_offset;
    std::uint16_t fragment_length;
    rudp_packet *packet;

    std::uint8_t number() const { return bytes[0] & rudp_wire::command_mask; }
    bool acknowledged() const { return (bytes[0] & rudp_wire::flag_acknowledge) != 0; }
    bool unsequenced() const { return (bytes[0] & rudp_wire::flag_unsequenced) != 0; }
    std::uint8_t channel_id() const { return bytes[1]; }
  };

  struct incoming_command {
    rudp_list_node link;
    std::uint16_t reliable_sequence_number;
    std::uint16_t unreliable_sequence_number;
    std::uint8_t command;  // command byte with its flags
    std::uint8_t channel_id;
    std::uint32_t fragment_count;
    std::uint32_t fragments_remaining;
    std::uint32_t *fragments;  // one bit per fragment received
    rudp_packet *packet;

    std::uint8_t number() const { return command & rudp_wire::command_mask; }
  };

  struct acknowledgement {
    rudp_list_node link;
    std::uint16_t sent_time;
    std::uint8_t command;
    std::uint8_t channel_id;
    std::uint16_t reliable_sequence_number;
  };

  // The fixed fields of a received command, read once by the datagram walk.
  struct command_header {
    std::uint8_t command;
    std::uint8_t channel_id;
    std::uint16_t reliable_sequence_number;

    std::uint8_t number() const { return command & rudp_wire::command_mask; }
  };

  template <class T>
  T *allocate() {
    void *memory = rudp_malloc(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T {};
  }

  // ---- peer state (peer.cpp) ----

  void peer_reset_queues(rudp_peer *peer);
  void peer_on_connect(rudp_peer *peer);
  void peer_on_disconnect(rudp_peer *peer);
  void peer_change_state(rudp_peer *peer, rudp_peer_state state);
  // Changes the state and queues the peer for the next delivery.
  void peer_dispatch_state(rudp_peer *peer, rudp_peer_state state);
  void peer_mark_for_dispatch(rudp_peer *peer);
  bool peer_has_outgoing_commands(const rudp_peer *peer);
  void peer_ping(rudp_peer *peer);
  // Queues a disconnect command on the connection channel; flag is acknowledge or unsequenced.
  void queue_disconnect(rudp_peer *peer, std::uint8_t flag, std::uint32_t data);
  // A connected peer's graceful disconnect: its traffic goes, an acknowledged
  // disconnect is queued and the peer waits for the acknowledgement.
  void peer_start_disconnect(rudp_peer *peer, std::uint32_t data);
  void peer_throttle(rudp_peer *peer, std::uint32_t round_trip_time);
  std::uint32_t window_size_for(std::uint32_t first_bandwidth, std::uint32_t second_bandwidth);

  // ---- outgoing queues (peer_outgoing.cpp) ----

  // Queues a command (bytes as on the wire, header included) with an optional
  // packet region; null when memory runs out.
  outgoing_command *peer_queue_outgoing(rudp_peer *peer, const std::uint8_t *bytes, std::size_t size,
                                        rudp_packet *packet, std::uint32_t offset, std::uint16_t length);
  void peer_setup_outgoing(rudp_peer *peer, outgoing_command *command);
  bool peer_queue_acknowledgement(rudp_peer *peer, const command_header &command, std::uint16_t sent_time);
  void remove_outgoing_commands(rudp_list &queue);

  // ---- incoming queues (peer_incoming.cpp) ----

  enum class queue_result { queued, discarded, failed };

  struct incoming_request {
    command_header header;
    std::uint16_t unreliable_sequence_number;  // send unreliable and unreliable fragments
    const std::uint8_t *data;                  // null: allocate `length` zero bytes
    std::size_t length;
    std::uint32_t flags;
    std::uint32_t fragment_count;
  };

  // Where a command with these sequence numbers goes in its channel queue
  // (after `after`), and the queued command that already has them, if any.
  struct queue_position {
    rudp_list_node *after;
    incoming_command *match;
  };
  queue_position find_reliable(rudp_channel &channel, std::uint16_t reliable);
  queue_position find_unreliable(rudp_channel &channel, std::uint16_t reliable, std::uint16_t unreliable);

  queue_result peer_queue_incoming(rudp_peer *peer, const incoming_request &request, incoming_command **queued);
  void peer_dispatch_incoming_reliable(rudp_peer *peer, rudp_channel *channel);
  void peer_dispatch_incoming_unreliable(rudp_peer *peer, rudp_channel *channel);
  void remove_incoming_commands(rudp_peer *peer, rudp_list &queue);
  void release_incoming_command(rudp_peer *peer, incoming_command *command, bool delivered);
  bool reliable_window_in_reach(const rudp_channel &channel, std::uint16_t reliable_sequence_number);

  // ---- host (receive.cpp, send.cpp, service.cpp, host.cpp) ----

  // Handles the datagram in host->received_data; 1 when it produced an event.
  int host_handle_datagram(rudp_host *host, rudp_event *event);
  int host_send_outgoing(rudp_host *host, rudp_event *event, bool check_timeouts);
  int host_dispatch_incoming(rudp_host *host, rudp_event *event);
  void host_bandwidth_throttle(rudp_host *host);
  // Drops a peer whose reliable commands went unanswered too long.
  void notify_disconnect(rudp_host *host, rudp_peer *peer, rudp_event *event);

}  // namespace rudp_detail
