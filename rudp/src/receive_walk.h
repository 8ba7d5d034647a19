#pragma once
// The walk over one received datagram's commands, shared by the handlers of
// each command family (receive_connection.cpp, receive_messages.cpp).

#include "internal.h"

namespace rudp_detail {

  struct walk_t {
    rudp_host *host;
    rudp_event *event;
    rudp_peer *peer;
    const std::uint8_t *data;
    std::size_t length;
    std::size_t position;  // first byte after the fixed part of the current command
  };

  // Takes `size` data bytes behind the current command; null when they run past the datagram.
  inline const std::uint8_t *take_data(walk_t &walk, std::size_t size) {
    if (size > walk.host->maximum_packet_size || walk.length - walk.position < size) {
      return nullptr;
    }
    const std::uint8_t *data = walk.data + walk.position;
    walk.position += size;
    return data;
  }

  inline bool carries_messages(const rudp_peer *peer) {
    return peer->state == rudp_peer_state::connected || peer->state == rudp_peer_state::disconnect_later;
  }

  // Makes the peer of a connect command (the walk has no peer yet); null when
  // the connect is refused, repeated or cannot be served.
  rudp_peer *handle_connect(rudp_host *host, const std::uint8_t *command);

  // Each handler returns -1 when the rest of the datagram must be skipped.
  int handle_acknowledge(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_verify_connect(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_disconnect(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_ping(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_bandwidth_limit(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_throttle_configure(walk_t &walk, const command_header &header, const std::uint8_t *command);

  int handle_send_reliable(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_send_unreliable(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_send_unsequenced(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_send_fragment(walk_t &walk, const command_header &header, const std::uint8_t *command);
  int handle_send_unreliable_fragment(walk_t &walk, const command_header &header, const std::uint8_t *command);

}  // namespace rudp_detail
