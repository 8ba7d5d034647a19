// Who may speak for a peer: only the address it connected from, and only
// connects the application accepts take a slot at all.
#include "host_fixture.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

  using peer_trust_test = host_fixture;

  // Reads the storage as IPv4, so it holds only for an AF_INET sender. The result is in host byte
  // order, which lets it be compared with client::local_port().
  std::uint16_t port_of(const rudp_address &address) {
    return ntohs(reinterpret_cast<const sockaddr_in &>(address.storage).sin_port);
  }

  // The buffer starts zeroed, so a failed conversion gives an empty string instead of stray bytes.
  // As in port_of(), the storage must hold an IPv4 address.
  std::string host_of(const rudp_address &address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address.storage).sin_addr, text, sizeof(text));
    return text;
  }

  // Collects one entry per call of the host's hook. The hook is a plain function, so the log
  // itself travels through the self pointer. The entry keeps a copy of the port, not the sender
  // pointer, and so does not depend on how long the host's address object lives.
  struct foreign_log {
    std::vector<std::pair<const rudp_peer *, std::uint16_t>> seen;
    static void record(void *self, const rudp_peer *peer, const rudp_address *sender) {
      static_cast<foreign_log *>(self)->seen.emplace_back(peer, port_of(*sender));
    }
  };

  TEST_F(peer_trust_test, a_connected_peer_hears_only_the_address_it_connected_from) {
    foreign_log log;
    // The three entries are the connect filter, the foreign-sender callback and the self pointer
    // given to them. With a null filter the connect below still succeeds.
    host->hooks = {nullptr, foreign_log::record, &log};
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    // Empties the client's socket, so that the replies read in the loop are not mixed with what
    // the handshake left behind.
    c.receive(20);

    struct stranger_case {
      const char *name;
      const char *local_ip;
    };
    // Each row changes the sender's endpoint. With the same IP the kernel must still pick another
    // port, because the client's own port is taken.
    const stranger_case table[] = {
      {"another port of the same address", "127.0.0.1"},
      {"another address", "127.0.0.2"},
    };
    std::uint32_t dropped = 0;
    for (const auto &t : table) {
      wire::client stranger(port, "127.0.0.1", t.local_ip);
      // With the client's peer id and session copied, the header is just what the client would
      // send. Only the sender's address can tell the two apart.
      stranger.peer_id = c.peer_id;
      stranger.session = c.session;
      // Reliable number 1 on channel 0 is the number the real client uses after the loop. Had the
      // host counted this one, "still here" would be taken for a duplicate and never delivered.
      stranger.send({wire::send_reliable(0, 1, text("spoofed"))}, true, 10);
      stranger.send({wire::disconnect(false, 0, 5)}, false);
      EXPECT_TRUE(service().empty()) << t.name;
      EXPECT_EQ(peer->state, rudp_peer_state::connected) << t.name;
      // Each stranger sends two datagrams and the host's counter is never reset, so the expected
      // total is 2 after the first row and 4 after the second.
      dropped += 2;
      EXPECT_EQ(host->foreign_datagrams, dropped) << t.name;
      ASSERT_EQ(log.seen.size(), dropped) << t.name;
      EXPECT_EQ(log.seen.back(), std::make_pair(static_cast<const rudp_peer *>(peer), stranger.local_port())) << t.name;

      // Replies still go to the client, never to the stranger.
      host_send(peer, 0, text("reply"), RUDP_PACKET_FLAG_RELIABLE);
      EXPECT_FALSE(of_kind(wire::commands_of(c.receive()), wire::SEND_RELIABLE).empty()) << t.name;
      EXPECT_TRUE(stranger.receive(20).empty()) << t.name;
    }

    c.send({wire::send_reliable(0, 1, text("still here"))}, true, 20);
    const auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, text("still here"));
  }

  // Two clients behind one address (a shared NAT, or two programs on one
  // machine) are two peers: pinning goes by address and port.
  TEST_F(peer_trust_test, two_clients_behind_one_address_keep_their_own_peers) {
    // Both sockets bind to port 0, so the kernel gives them different ports, and the port is the
    // only difference between the two senders.
    wire::client first(port);
    wire::client second(port);
    rudp_peer *first_peer = connect(first);
    rudp_peer *second_peer = connect(second);
    ASSERT_NE(first_peer, nullptr);
    ASSERT_NE(second_peer, nullptr);
    ASSERT_NE(first_peer, second_peer);
    first.receive(20);
    second.receive(20);

    // Both messages use channel 0 and number 1. Sequence numbers belong to a peer, so the second
    // is not a duplicate of the first.
    first.send({wire::send_reliable(0, 1, text("from the first"))}, true, 10);
    second.send({wire::send_reliable(0, 1, text("from the second"))}, true, 10);
    const auto events = service();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].peer, first_peer);
    EXPECT_EQ(events[0].message, text("from the first"));
    EXPECT_EQ(events[1].peer, second_peer);
    EXPECT_EQ(events[1].message, text("from the second"));
    EXPECT_EQ(host->foreign_datagrams, 0u);

    host_send(second_peer, 0, text("for the second"), RUDP_PACKET_FLAG_RELIABLE);
    EXPECT_FALSE(of_kind(wire::commands_of(second.receive()), wire::SEND_RELIABLE).empty());
    EXPECT_TRUE(of_kind(wire::commands_of(first.receive(20)), wire::SEND_RELIABLE).empty());

    // One of them leaving takes nothing from the other.
    first.send({wire::disconnect(false, 0, 5)}, false);
    const auto gone = service();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].type, rudp_event_type::disconnect);
    EXPECT_EQ(gone[0].peer, first_peer);
    EXPECT_EQ(second_peer->state, rudp_peer_state::connected);
    // Number 2 continues the second client's own sequence. If the other client's disconnect had
    // reset this peer, the message would not arrive.
    second.send({wire::send_reliable(0, 2, text("still streaming"))}, true, 20);
    const auto later = service();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].message, text("still streaming"));
  }

  // Stands in for the application's decision on a connect. Each question is recorded before it is
  // answered, so asked also counts the refused ones, and its size shows whether the host asked at
  // all.
  struct connect_filter {
    std::uint32_t accepted_data = 42;
    bool refuse_all = false;
    std::vector<std::pair<std::string, std::uint32_t>> asked;
    static int accept(void *self, const rudp_address *sender, std::uint32_t data) {
      auto *filter = static_cast<connect_filter *>(self);
      filter->asked.emplace_back(host_of(*sender), data);
      // Nonzero accepts. refuse_all wins over matching data, so a test can switch the filter to
      // refusing after a client has been let in.
      return !filter->refuse_all && data == filter->accepted_data;
    }
  };

  TEST_F(peer_trust_test, refused_connects_take_no_slot_and_hear_a_disconnect_at_once) {
    connect_filter filter;
    host->hooks = {connect_filter::accept, nullptr, &filter};
    // Ten strangers on a host of four slots: none of them holds one.
    for (int i = 0; i < 10; ++i) {
      wire::client stranger(port, "127.0.0.1", "127.0.0.2");
      // Data 1 is not the accepted 42, so the filter refuses. The connect id changes with i, from
      // 0x100 to 0x109, which makes each one a new attempt and not a repeat.
      stranger.send({wire::connect(7, 1400, 32768, 1, 0x100u + i, 1)}, true, 1);
      EXPECT_TRUE(service().empty());
      const auto answer = stranger.receive();
      ASSERT_EQ(answer.size(), 1u) << i;
      // No slot was assigned, so the answer is addressed with the id 7 that the stranger gave
      // itself in its connect.
      EXPECT_EQ(answer[0].peer_id, 7);
      const auto &commands = answer[0].commands;
      ASSERT_EQ(commands.size(), 1u);
      // The refusal asks for no acknowledgement: without a peer there is nothing that could wait
      // for one or retransmit.
      EXPECT_EQ(commands[0].byte, wire::DISCONNECT | wire::FLAG_UNSEQUENCED);
      EXPECT_EQ(commands[0].channel, 0xFF);
      EXPECT_EQ(commands[0].u32(4), 0u);
    }
    EXPECT_EQ(host->refused_connects, 10u);
    ASSERT_EQ(filter.asked.size(), 10u);
    EXPECT_EQ(filter.asked[0], std::make_pair(std::string("127.0.0.2"), 1u));
    for (std::size_t i = 0; i < host->peer_count; ++i) {
      EXPECT_EQ(host->peers[i].state, rudp_peer_state::disconnected) << i;
    }

    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);

    // A late retransmission of the accepted connect is the same client, not a
    // stranger: it is neither asked about nor answered with a disconnect.
    filter.refuse_all = true;
    // With refuse_all set, a repeat that did reach the filter would show twice: as a longer asked
    // list and as a disconnect sent to the client.
    const auto asked = filter.asked.size();
    const auto assigned = c.peer_id;
    c.peer_id = 0x0FFF;  // a connect names no peer
    c.send({wire::connect(7, 1400, 32768, 2, 0x01020304, 42)}, true, 2);
    // Later datagrams must name the assigned slot again, since 0x0FFF stands for no peer in
    // client::send().
    c.peer_id = assigned;
    EXPECT_TRUE(service().empty());
    EXPECT_EQ(filter.asked.size(), asked);
    EXPECT_TRUE(of_kind(wire::commands_of(c.receive(50)), wire::DISCONNECT).empty());
    EXPECT_EQ(peer->state, rudp_peer_state::connected);
  }

}  // namespace
