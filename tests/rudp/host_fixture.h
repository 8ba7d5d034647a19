#pragma once
// A host on a loopback port with a clock the test moves by hand, and the
// helpers that run it and connect independent clients to it.

#include "rudp/rudp.h"
#include "wire_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

struct fake_clock {
  std::uint32_t now = 5'000'000;
  static std::uint32_t read(void *self) { return static_cast<fake_clock *>(self)->now; }
};

// An event with its message copied out (the packet itself is released).
struct received_event {
  rudp_event_type type;
  rudp_peer *peer;
  std::uint8_t channel;
  std::uint32_t data;
  wire::bytes message;
};

class host_fixture: public testing::Test {
protected:
  void SetUp() override { open_host(AF_INET, "127.0.0.1"); }
  void TearDown() override { rudp_host_destroy(host); }

  void open_host(int family, const char *address_text, std::size_t peers = 4) {
    rudp_address address {};
    ASSERT_EQ(rudp_address_set_host(&address, address_text), 0);
    ASSERT_EQ(rudp_address_set_port(&address, 0), 0);
    host = rudp_host_create(family, &address, peers, 0, 0, 0);
    ASSERT_NE(host, nullptr);
    host->clock = {fake_clock::read, &clock};
    const auto &storage = host->address.storage;
    port = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(storage).sin_port
                                              : reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
  }

  // Services the host until it has nothing more to report.
  std::vector<received_event> service() {
    std::vector<received_event> events;
    rudp_event event;
    while (rudp_host_service(host, &event, 0) > 0) {
      received_event e {event.type, event.peer, event.channel_id, event.data, {}};
      if (event.packet != nullptr) {
        e.message.assign(event.packet->data, event.packet->data + event.packet->data_length);
        rudp_packet_destroy(event.packet);
      }
      events.push_back(std::move(e));
    }
    return events;
  }

  void advance(std::uint32_t ms) { clock.now += ms; }

  // Runs the handshake: connect, verify connect (its command is returned),
  // 50 ms of round trip, the acknowledgement, and the connect event.
  wire::command handshake(wire::client &c, std::uint32_t mtu = 1400, std::uint32_t channels = 2,
                          std::uint32_t connect_id = 0x01020304) {
    c.send({wire::connect(7, mtu, 32768, channels, connect_id, 42)}, true, 1);
    EXPECT_TRUE(service().empty());
    wire::command verify;
    std::uint16_t verify_time = 0;
    for (const auto &d : c.receive()) {
      for (const auto &command : d.commands) {
        if (command.number() == wire::VERIFY_CONNECT) {
          verify = command;
          verify_time = d.sent_time;
        }
      }
    }
    EXPECT_EQ(verify.number(), wire::VERIFY_CONNECT);
    if (verify.number() != wire::VERIFY_CONNECT) {
      return verify;
    }
    c.peer_id = verify.u16(4);
    c.session = verify.fixed[7];  // the host's incoming session: what it expects in our headers
    advance(50);
    c.send({wire::acknowledge(0xFF, verify.reliable, verify_time)}, false);
    return verify;
  }

  rudp_peer *connect(wire::client &c) {
    handshake(c);
    const auto events = service();
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1 || events[0].type != rudp_event_type::connect) {
      return nullptr;
    }
    return events[0].peer;
  }

  // Sends a message from the host and services it onto the wire.
  void host_send(rudp_peer *peer, std::uint8_t channel, const wire::bytes &message, std::uint32_t flags) {
    rudp_packet *packet = rudp_packet_create(message.data(), message.size(), flags);
    ASSERT_EQ(rudp_peer_send(peer, channel, packet), 0);
    EXPECT_TRUE(service().empty());
  }

  static std::vector<wire::command> of_kind(const std::vector<wire::command> &commands, std::uint8_t number) {
    std::vector<wire::command> out;
    for (const auto &c : commands) {
      if (c.number() == number) out.push_back(c);
    }
    return out;
  }

  fake_clock clock;
  rudp_host *host = nullptr;
  std::uint16_t port = 0;
};

inline wire::bytes text(const std::string &s) {
  return wire::bytes(s.begin(), s.end());
}
