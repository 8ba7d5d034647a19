// Arbitrary datagrams for a reliable-UDP host, over loopback as a client
// would send them. The first input byte chooses whether a real handshake
// runs first, so that most inputs reach the paths of a connected peer
// (messages, fragments, acknowledgements) rather than stopping at the peer lookup.
//
// Input after the first byte: records of [flags][length][bytes...]
//   flags bit 0   prepend the connected peer's header (peer id, session, sent time)
//   flags bits 1-3 advance the host's clock by that many 700 ms steps first
//   flags bit 4   the host sends a message to the peer (size from the length byte x 40)
//   flags bit 5   acknowledge every reliable command the host sent so far
//   flags bit 6   the host disconnects the peer at once

#include "rudp/rudp.h"
#include "wire_client.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

  struct fake_clock {
    std::uint32_t now = 1'000'000;
    static std::uint32_t read(void *self) { return static_cast<fake_clock *>(self)->now; }
  };

  void drain(rudp_host *host) {
    rudp_event event;
    for (int i = 0; i < 64 && rudp_host_service(host, &event, 0) > 0; ++i) {
      if (event.packet != nullptr) {
        rudp_packet_destroy(event.packet);
      }
    }
  }

  struct session {
    fake_clock clock;
    rudp_host *host = nullptr;
    std::vector<wire::bytes> pending_acks;

    session() {
      rudp_address address {};
      rudp_address_set_host(&address, "127.0.0.1");
      rudp_address_set_port(&address, 0);
      host = rudp_host_create(AF_INET, &address, 2, 0, 0, 0);
      if (host != nullptr) {
        host->clock = {fake_clock::read, &clock};
      }
    }
    ~session() { rudp_host_destroy(host); }

    std::uint16_t port() const {
      return ntohs(reinterpret_cast<const sockaddr_in &>(host->address.storage).sin_port);
    }

    void collect(wire::client &c) {
      for (const auto &d : c.receive(0)) {
        for (const auto &command : d.commands) {
          if (command.byte & wire::FLAG_ACK) {
            pending_acks.push_back(wire::acknowledge(command.channel, command.reliable, d.sent_time));
          }
        }
      }
      if (pending_acks.size() > 256) {
        pending_acks.erase(pending_acks.begin(), pending_acks.end() - 256);
      }
    }
  };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  session s;
  if (s.host == nullptr) {
    return 0;
  }
  wire::client c(s.port());
  if (data[0] & 1) {
    c.send({wire::connect(3, 1400, 65536, 1 + (data[0] >> 1) % 4, 1, 0)}, true, 1);
    drain(s.host);
    for (const auto &d : c.receive(50)) {
      for (const auto &command : d.commands) {
        if (command.number() == wire::VERIFY_CONNECT) {
          c.peer_id = command.u16(4);
          c.session = command.fixed[7];
          c.send({wire::acknowledge(0xFF, command.reliable, d.sent_time)}, false);
        }
      }
    }
    drain(s.host);
  }

  std::size_t at = 1;
  std::uint16_t time = 2;
  while (at + 2 <= size) {
    const std::uint8_t flags = data[at];
    const std::uint8_t length_byte = data[at + 1];
    const std::size_t length = length_byte < size - at - 2 ? length_byte : size - at - 2;
    const std::uint8_t *body = data + at + 2;
    at += 2 + length;

    s.clock.now += 700u * ((flags >> 1) & 7);
    if ((flags & 0x10) && s.host->peers[0].state == rudp_peer_state::connected) {
      std::vector<std::uint8_t> message(40u * length_byte + 1, flags);
      rudp_packet *packet = rudp_packet_create(message.data(), message.size(), flags & 0x80 ? 0 : RUDP_PACKET_FLAG_RELIABLE);
      if (packet != nullptr && rudp_peer_send(&s.host->peers[0], 0, packet) < 0) {
        rudp_packet_destroy(packet);
      }
    }
    if ((flags & 0x20) && !s.pending_acks.empty()) {
      c.send(s.pending_acks, false);
      s.pending_acks.clear();
    }
    if (flags & 0x40) {
      rudp_peer_disconnect(&s.host->peers[0], 0);
    }

    wire::bytes datagram;
    if (flags & 1) {
      wire::put16(datagram, static_cast<std::uint16_t>(0x8000 | c.session << 12 | (c.peer_id & 0x0FFF)));
      wire::put16(datagram, ++time);
    }
    datagram.insert(datagram.end(), body, body + length);
    c.send_raw(datagram);
    drain(s.host);
    s.collect(c);
  }
  return 0;
}
