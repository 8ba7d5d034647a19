// The transport against an independent client: handshake, messages,
// fragmentation, ordering, acknowledgements and disconnects on the wire.
#include "host_fixture.h"

#include <algorithm>
#include <numeric>

namespace {

  using protocol_test = host_fixture;

  // Plays the client's side by hand, step by step, so that each field of the host's answer can be
  // checked. The peer counts as connected only after the verify command has been acknowledged.
  TEST_F(protocol_test, connect_handshake_matches_the_wire_format) {
    wire::client c(port);
    c.send({wire::connect(7, 1400, 32768, 2, 0xCAFE, 42)}, true, 1);
    // The connect alone raises no event. The application hears of the peer only when the
    // acknowledgement further down arrives.
    EXPECT_TRUE(service().empty());

    const auto datagrams = c.receive();
    ASSERT_EQ(datagrams.size(), 1u);
    const auto &d = datagrams[0];
    EXPECT_EQ(d.peer_id, 7);  // the id the client gave itself
    EXPECT_TRUE(d.has_time);  // verify connect is reliable
    ASSERT_EQ(d.commands.size(), 1u);
    const auto &verify = d.commands[0];
    EXPECT_EQ(verify.byte, wire::VERIFY_CONNECT | wire::FLAG_ACK);
    EXPECT_EQ(verify.channel, 0xFF);
    EXPECT_EQ(verify.reliable, 1);
    // Offsets count from the first byte of the command, so 4 is the first byte after the common
    // header. The fields then follow the order in which wire::connect() writes them: two session
    // bytes at 6 and 7, the MTU at 8.
    EXPECT_EQ(verify.u16(4), 0);      // first peer slot
    EXPECT_EQ(verify.u32(8), 900u);   // MTU lowered to the host's
    EXPECT_EQ(verify.u32(12), 32768u);  // window lowered to the client's
    EXPECT_EQ(verify.u32(16), 2u);
    EXPECT_EQ(verify.u32(20), 0u);
    EXPECT_EQ(verify.u32(24), 0u);
    EXPECT_EQ(verify.u32(28), 5000u);
    EXPECT_EQ(verify.u32(32), 2u);
    EXPECT_EQ(verify.u32(36), 2u);
    // The host echoes the connect id, by which a client can tell that the answer belongs to its
    // own attempt.
    EXPECT_EQ(verify.u32(40), 0xCAFEu);

    // From here on the client must name the slot and the session the host assigned. client::send()
    // puts both into each header, and a wrong session gets a datagram ignored.
    c.peer_id = verify.u16(4);
    c.session = verify.fixed[7];
    // An acknowledgement names the channel and reliable number of the command it answers and
    // returns the sent time from that datagram's header, from which the host measures the round
    // trip.
    c.send({wire::acknowledge(0xFF, 1, d.sent_time)}, false);
    const auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, rudp_event_type::connect);
    // The connect data was sent in the first datagram but is handed over only now, with the event.
    EXPECT_EQ(events[0].data, 42u);
    EXPECT_EQ(events[0].peer->state, rudp_peer_state::connected);
    EXPECT_EQ(host->connected_peers, 1u);
  }

  // The client's value is first raised to at least 576, then the host's 900 caps it: 500 gives
  // 576, 700 stays 700, and both 1400 and 9000 give 900.
  TEST_F(protocol_test, mtu_is_the_smaller_of_host_and_clamped_client) {
    struct mtu_case {
      std::uint32_t client, expected;
    };
    for (const auto &m : {mtu_case {1400, 900}, mtu_case {500, 576}, mtu_case {700, 700}, mtu_case {9000, 900}}) {
      wire::client c(port);
      const auto verify = handshake(c, m.client, 1, m.client);
      EXPECT_EQ(verify.u32(8), m.expected) << m.client;
      const auto events = service();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].peer->mtu, m.expected);
      // Ends this row's connection, so that it does not stay open while the next rows run.
      rudp_peer_disconnect(events[0].peer, 0);
    }
  }

  TEST_F(protocol_test, repeated_connect_gives_one_peer_and_verify_is_retransmitted_on_schedule) {
    wire::client c(port);
    c.send({wire::connect(7, 1400, 32768, 2, 0xAB, 0)}, true, 1);
    service();
    ASSERT_EQ(of_kind(wire::commands_of(c.receive()), wire::VERIFY_CONNECT).size(), 1u);
    // The same connect id from the same address marks a repeat. Only the sent time in the header
    // differs.
    c.send({wire::connect(7, 1400, 32768, 2, 0xAB, 0)}, true, 2);
    service();
    // The repeat does not trigger another verify command. Retransmission is driven by the clock
    // alone, as the loop below measures.
    EXPECT_TRUE(c.receive(20).empty());
    EXPECT_EQ(host->peers[1].state, rudp_peer_state::disconnected);

    // A fresh peer has RTT 500 and variance 0: the first time-out is 504 ms,
    // then 504 x 1, 504 x 2, 504 x 3 after each retransmission.
    std::uint32_t elapsed = 0;
    // Stepping to one millisecond before the deadline and then over it pins each time-out exactly.
    // The retransmissions fall at 504, 1008, 2016 and 3528 ms.
    for (std::uint32_t wait : {504u, 504u, 1008u, 1512u}) {
      advance(wait - 1);
      service();
      EXPECT_TRUE(c.receive(20).empty()) << "early after " << elapsed;
      advance(1);
      service();
      elapsed += wait;
      const auto again = of_kind(wire::commands_of(c.receive()), wire::VERIFY_CONNECT);
      ASSERT_EQ(again.size(), 1u) << "at " << elapsed;
      // A retransmission keeps its reliable number. With a new one, the client could not recognise
      // it as a copy.
      EXPECT_EQ(again[0].reliable, 1);
    }
  }

  TEST_F(protocol_test, carries_reliable_unreliable_and_unsequenced_messages_both_ways) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);

    // One datagram carries all four commands. The unreliable one names reliable number 0 because
    // nothing reliable has been sent on channel 0 yet, so it need not wait for anything.
    c.send({wire::send_reliable(1, 1, text("hello")), wire::send_unreliable(0, 0, 1, text("fast")),
            wire::send_unsequenced(1, 1, text("any")), wire::send_unsequenced(1, 1, text("any"))},
           true, 300);
    auto events = service();
    ASSERT_EQ(events.size(), 3u);  // the repeated unsequenced group is dropped
    EXPECT_EQ(events[0].channel, 1);
    EXPECT_EQ(events[0].message, text("hello"));
    EXPECT_EQ(events[1].message, text("fast"));
    EXPECT_EQ(events[2].message, text("any"));

    // The reliable one is acknowledged with the client's own sent time.
    service();
    // Four commands went in but one acknowledgement comes out, since only send_reliable() sets the
    // acknowledge flag.
    const auto acks = of_kind(wire::commands_of(c.receive()), wire::ACKNOWLEDGE);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].channel, 1);
    EXPECT_EQ(acks[0].reliable, 1);
    EXPECT_EQ(acks[0].u16(4), 1);
    EXPECT_EQ(acks[0].u16(6), 300);

    // One message of each kind, to compare how they are numbered. The reliable and the unreliable
    // one share channel 0, so the second depends on the first.
    host_send(peer, 0, text("r1"), RUDP_PACKET_FLAG_RELIABLE);
    host_send(peer, 0, text("u1"), 0);
    host_send(peer, 1, text("s1"), RUDP_PACKET_FLAG_UNSEQUENCED);
    const auto commands = wire::commands_of(c.receive());
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].byte, wire::SEND_RELIABLE | wire::FLAG_ACK);
    EXPECT_EQ(commands[0].reliable, 1);
    EXPECT_EQ(commands[0].data, text("r1"));
    EXPECT_EQ(commands[1].byte, wire::SEND_UNRELIABLE);
    EXPECT_EQ(commands[1].reliable, 1);  // follows the channel's last reliable number
    // Unreliable messages have their own count beside the reliable number. This is the first, so
    // it is 1.
    EXPECT_EQ(commands[1].u16(4), 1);
    EXPECT_EQ(commands[1].data, text("u1"));
    EXPECT_EQ(commands[2].byte, wire::SEND_UNSEQUENCED | wire::FLAG_UNSEQUENCED);
    // For an unsequenced command this field holds the group number, by which a receiver drops
    // repeats.
    EXPECT_EQ(commands[2].u16(4), 1);
    EXPECT_EQ(commands[2].data, text("s1"));
  }

  TEST_F(protocol_test, fragments_a_4000_byte_message_to_the_mtu_and_reassembles_one) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);
    // The bytes count up and wrap at 256. As 872 is not a multiple of 256, the fragments begin
    // with different values (0, 104, 208, 56, 160), and a piece put in the wrong place changes the
    // result.
    wire::bytes message(4000);
    std::iota(message.begin(), message.end(), 0);

    host_send(peer, 0, message, RUDP_PACKET_FLAG_RELIABLE);
    std::vector<wire::datagram> datagrams = c.receive();
    // The window lets the first fragments out at once; acknowledging them releases the rest.
    for (int round = 0; round < 10 && of_kind(wire::commands_of(datagrams), wire::SEND_FRAGMENT).size() < 5; ++round) {
      // Each round acknowledges what has come so far and collects what that releases. The limit of
      // ten rounds makes a stalled sender fail the count below instead of hanging the test.
      std::vector<wire::bytes> acks;
      // The list keeps growing, so earlier fragments are acknowledged again in each round. The
      // host has to take such repeats without sending a fragment twice, or the count of five would
      // not hold.
      for (const auto &d : datagrams) {
        for (const auto &f : d.commands) acks.push_back(wire::acknowledge(f.channel, f.reliable, d.sent_time));
      }
      c.send(acks, false);
      service();
      auto more = c.receive();
      datagrams.insert(datagrams.end(), more.begin(), more.end());
    }
    wire::bytes reassembled(4000);
    const auto fragments = of_kind(wire::commands_of(datagrams), wire::SEND_FRAGMENT);
    // 4000 bytes are four pieces of 872 and a last one of 512.
    ASSERT_EQ(fragments.size(), 5u);
    for (const auto &d : datagrams) {
      EXPECT_LE(d.size, 900u);
    }
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const auto &f = fragments[i];
      EXPECT_EQ(f.byte, wire::SEND_FRAGMENT | wire::FLAG_ACK);
      // Each fragment uses up a reliable number of its own, 1 to 5, while all of them name 1 as
      // the start of the message.
      EXPECT_EQ(f.reliable, 1 + i);
      EXPECT_EQ(f.u16(4), 1);  // start sequence number
      EXPECT_EQ(f.u32(8), 5u);
      EXPECT_EQ(f.u32(12), i);
      EXPECT_EQ(f.u32(16), 4000u);
      EXPECT_EQ(f.u32(20), i * 872);
      // The 28 bytes are the 4-byte datagram header with its sent time and the 24 fixed bytes of a
      // fragment command. A full piece thus makes a datagram of exactly 900 bytes.
      EXPECT_EQ(f.data.size(), i < 4 ? 872u : 512u);  // MTU - 28
      // Placing each piece by the offset it carries checks that field too, since a wrong offset
      // would spoil the comparison.
      std::copy(f.data.begin(), f.data.end(), reassembled.begin() + f.u32(20));
    }
    EXPECT_EQ(reassembled, message);

    // The other way: the client's five fragments, out of order, give one message.
    const std::uint32_t order[] = {3, 0, 4, 1, 2};
    for (std::uint32_t n : order) {
      const std::uint32_t offset = n * 872;
      // The last piece is cut at the message's end: number 4 starts at 3488 and stops at 4000, not
      // at 4360.
      const wire::bytes piece(message.begin() + offset, message.begin() + std::min<std::uint32_t>(offset + 872, 4000));
      // The reliable number must be the start number plus the fragment number, here 1 + n, to
      // match what the host itself sends.
      c.send({wire::send_fragment(1, 1 + n, 1, 5, n, 4000, offset, piece)}, true, 400);
      const auto events = service();
      // Piece 2 is sent last, so it is the one that completes the message. Until then the host
      // must hold the others without raising an event.
      if (n != 2) {
        EXPECT_TRUE(events.empty());
      } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].channel, 1);
        EXPECT_EQ(events[0].message, message);
      }
    }
  }

  TEST_F(protocol_test, unreliable_fragments_reassemble_unless_a_newer_message_overtakes_them) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);
    wire::bytes message(2000);
    std::iota(message.begin(), message.end(), 7);
    // Cuts the message as the host does: pieces 0 and 1 have 872 bytes, and piece 2 has the
    // remaining 256, from 1744 to 2000.
    const auto piece = [&](std::uint32_t n) {
      const std::size_t offset = n * 872, end = std::min<std::size_t>(offset + 872, message.size());
      return wire::bytes(message.begin() + offset, message.begin() + end);
    };

    host_send(peer, 0, message, RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT);
    const auto fragments = of_kind(wire::commands_of(c.receive()), wire::SEND_UNRELIABLE_FRAGMENT);
    ASSERT_EQ(fragments.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(fragments[i].byte, wire::SEND_UNRELIABLE_FRAGMENT);  // never acknowledged
      // Nothing reliable has gone out on channel 0, so the fragments follow reliable number 0.
      EXPECT_EQ(fragments[i].reliable, 0);
      EXPECT_EQ(fragments[i].u16(4), 1);
      EXPECT_EQ(fragments[i].data, piece(i));
    }

    // Message 1 misses its middle piece when message 4 arrives whole: 1 is dropped.
    c.send({wire::send_unreliable_fragment(0, 0, 1, 3, 2, 2000, 1744, piece(2)),
            wire::send_unreliable_fragment(0, 0, 1, 3, 0, 2000, 0, piece(0))},
           true, 10);
    // The last and the first piece are held, and an incomplete message raises no event.
    EXPECT_TRUE(service().empty());
    c.send({wire::send_unreliable(0, 0, 4, text("newer"))}, true, 11);
    auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, text("newer"));
    // The missing piece comes too late. Were the other two still held, it would complete message 1
    // and deliver it after the newer message 4.
    c.send({wire::send_unreliable_fragment(0, 0, 1, 3, 1, 2000, 872, piece(1))}, true, 12);
    EXPECT_TRUE(service().empty());

    // Message 5 is newer than 4, so it is accepted, and its pieces may arrive in any order, here
    // 1, 0, 2.
    for (std::uint32_t n : {1u, 0u, 2u}) {
      c.send({wire::send_unreliable_fragment(0, 0, 5, 3, n, 2000, n * 872, piece(n))}, true, 13);
    }
    events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, message);
    // Checks the memory accounting: neither the pieces of the dropped message nor the delivered
    // one may remain in the peer's total.
    EXPECT_EQ(peer->total_waiting_data, 0u);
  }

  TEST_F(protocol_test, retransmits_reliable_data_that_was_lost) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);
    // Round trip of the handshake: 50 ms with variance 25 gives 100 ms.
    host_send(peer, 0, text("must arrive"), RUDP_PACKET_FLAG_RELIABLE);
    const auto first = of_kind(wire::commands_of(c.receive()), wire::SEND_RELIABLE);
    ASSERT_EQ(first.size(), 1u);  // dropped by the "network": never acknowledged

    // One millisecond short of the time-out nothing may be resent. The filter on the command kind
    // keeps other traffic, such as pings, out of the check.
    advance(99);
    service();
    EXPECT_TRUE(of_kind(wire::commands_of(c.receive(20)), wire::SEND_RELIABLE).empty());
    advance(1);
    service();
    const auto datagrams = c.receive();
    const auto again = of_kind(wire::commands_of(datagrams), wire::SEND_RELIABLE);
    ASSERT_EQ(again.size(), 1u);
    // The same number goes out again, so a client that did get the first copy could drop the
    // second.
    EXPECT_EQ(again[0].reliable, first[0].reliable);
    EXPECT_EQ(again[0].data, text("must arrive"));

    // Returns the sent time of the second datagram, so the host measures the round trip from the
    // retransmission and not from the lost copy.
    c.send({wire::acknowledge(0, again[0].reliable, datagrams[0].sent_time)}, false);
    service();
    // Two seconds, twenty times the time-out, without a further copy show that the acknowledgement
    // took the command off the host's resend list.
    for (int i = 0; i < 20; ++i) {
      advance(100);
      service();
      EXPECT_TRUE(of_kind(wire::commands_of(c.receive(0)), wire::SEND_RELIABLE).empty());
    }
    EXPECT_EQ(peer->state, rudp_peer_state::connected);
  }

  TEST_F(protocol_test, acknowledges_out_of_order_datagrams_and_delivers_in_order) {
    wire::client c(port);
    ASSERT_NE(connect(c), nullptr);
    c.receive(20);
    // Fully reversed, so the first two messages must wait and the third arrival releases all of
    // them.
    const std::uint16_t sequence[] = {3, 2, 1};
    std::vector<received_event> events;
    for (std::uint16_t s : sequence) {
      // The sent time is derived from the number, 103, 102 and 101, so each acknowledgement can be
      // matched to its own datagram.
      c.send({wire::send_reliable(0, s, text("m" + std::to_string(s)))}, true, static_cast<std::uint16_t>(100 + s));
      auto got = service();
      events.insert(events.end(), got.begin(), got.end());
      // Gives the host another turn to send the acknowledgement before the client reads.
      service();
      const auto acks = of_kind(wire::commands_of(c.receive()), wire::ACKNOWLEDGE);
      ASSERT_EQ(acks.size(), 1u) << s;
      // Message 3 is acknowledged at once although it cannot be delivered yet. Acknowledging
      // depends on arrival, not on order.
      EXPECT_EQ(acks[0].reliable, s);
      EXPECT_EQ(acks[0].u16(6), 100 + s);
      // No event may come before message 1 has arrived; then all three are there.
      EXPECT_EQ(events.empty(), s != 1);
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, text("m1"));
    EXPECT_EQ(events[1].message, text("m2"));
    EXPECT_EQ(events[2].message, text("m3"));

    // A duplicate of a delivered message is acknowledged again but not delivered.
    c.send({wire::send_reliable(0, 2, text("m2"))}, true, 200);
    // The acknowledgement for the first copy might have been lost, so a repeat has to be answered
    // again, or the sender would go on resending it.
    EXPECT_TRUE(service().empty());
    service();
    EXPECT_EQ(of_kind(wire::commands_of(c.receive()), wire::ACKNOWLEDGE).size(), 1u);

    // Unreliable messages older than the newest one are dropped.
    c.send({wire::send_unreliable(0, 3, 2, text("new"))}, true, 201);
    // Both messages name reliable number 3, the last one delivered, so only their unreliable
    // numbers 2 and 1 decide. After 2 has been taken, 1 is out of date.
    c.send({wire::send_unreliable(0, 3, 1, text("old"))}, true, 202);
    events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, text("new"));
  }

  TEST_F(protocol_test, pings_an_idle_peer_that_answers_and_keeps_it) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);
    int pings = 0;
    // The minute passes on the fake clock. receive(0) does not wait, so the loop costs little real
    // time.
    for (int step = 0; step < 600; ++step) {  // one minute in 100 ms steps
      advance(100);
      EXPECT_TRUE(service().empty());
      for (const auto &d : c.receive(0)) {
        std::vector<wire::bytes> acks;
        for (const auto &command : d.commands) {
          if (command.number() == wire::PING) {
            EXPECT_EQ(command.byte, wire::PING | wire::FLAG_ACK);
            EXPECT_EQ(command.channel, 0xFF);
            ++pings;
          }
          // Answers whatever asks for an acknowledgement, not just pings. One command left
          // unanswered would in the end time the peer out.
          if (command.byte & wire::FLAG_ACK) acks.push_back(wire::acknowledge(command.channel, command.reliable, d.sent_time));
        }
        if (!acks.empty()) c.send(acks, false);
      }
    }
    // Over 60 seconds this is an average of at least one ping per second.
    EXPECT_GE(pings, 60);
    EXPECT_EQ(peer->state, rudp_peer_state::connected);
  }

  TEST_F(protocol_test, drops_a_silent_peer_after_its_time_out) {
    wire::client c(port);
    ASSERT_NE(connect(c), nullptr);
    c.receive(20);
    // In both marks 0 means "not seen yet", and the assertions after the loop rely on it to tell
    // that each thing happened.
    std::uint32_t first_unanswered = 0;
    std::uint32_t dropped_at = 0;
    // The client never answers. The loop runs past the 30-second upper limit, so a peer dropped
    // too late shows up as a late drop and not as a missing one.
    for (std::uint32_t t = 0; t <= 40'000 && dropped_at == 0; t += 100) {
      advance(100);
      for (const auto &e : service()) {
        if (e.type == rudp_event_type::disconnect) dropped_at = t;
      }
      // Once the first ping is noted the socket is no longer read, since the time-out is counted
      // from that first unanswered command.
      if (first_unanswered == 0 && !of_kind(wire::commands_of(c.receive(0)), wire::PING).empty()) {
        first_unanswered = t;
      }
    }
    ASSERT_NE(first_unanswered, 0u);
    ASSERT_NE(dropped_at, 0u);
    // Both marks are taken from the same loop counter, so the offset between t and the clock
    // cancels out and the difference is exact to one step of 100 ms.
    EXPECT_GE(dropped_at - first_unanswered, 5000u);
    EXPECT_LE(dropped_at - first_unanswered, 30'000u);
    EXPECT_EQ(host->connected_peers, 0u);
  }

  TEST_F(protocol_test, disconnects_gracefully_and_at_once) {
    wire::client a(port), b(port);
    rudp_peer *peer_a = connect(a);
    rudp_peer *peer_b = connect(b);
    ASSERT_NE(peer_a, nullptr);
    ASSERT_NE(peer_b, nullptr);
    a.receive(20);
    b.receive(20);

    // The client's reliable disconnect has to be acknowledged even though the peer is gone
    // afterwards, or the client would keep resending it.
    a.send({wire::disconnect(true, 1, 77)}, true, 900);
    auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, rudp_event_type::disconnect);
    EXPECT_EQ(events[0].data, 77u);
    const auto acks = of_kind(wire::commands_of(a.receive()), wire::ACKNOWLEDGE);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].u16(6), 900);
    // The slot is free as soon as the event has been handed over. There is no waiting state on the
    // host's side.
    EXPECT_EQ(peer_a->state, rudp_peer_state::disconnected);

    rudp_peer_disconnect(peer_b, 9);
    // The client reads the command before any service() call, so rudp_peer_disconnect() must send
    // it itself.
    const auto commands = wire::commands_of(b.receive());
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].byte, wire::DISCONNECT | wire::FLAG_UNSEQUENCED);
    EXPECT_EQ(commands[0].u32(4), 9u);
    // A disconnect the application asked for is not reported back to it as an event.
    EXPECT_TRUE(service().empty());
    EXPECT_EQ(peer_b->state, rudp_peer_state::disconnected);
    EXPECT_EQ(host->connected_peers, 0u);
  }

  TEST_F(protocol_test, ignores_datagrams_it_cannot_attribute_or_parse) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);
    // Builds a datagram with a header of the test's choice, the flags-and-id field and a sent time
    // of 1, which client::send() would not allow.
    const auto with_header = [&](std::uint16_t field, const wire::bytes &body) {
      wire::bytes d;
      wire::put16(d, field);
      wire::put16(d, 1);
      d.insert(d.end(), body.begin(), body.end());
      return d;
    };
    const wire::bytes message = wire::send_reliable(0, 1, text("x"));
    // The top bit says that a sent time follows, bits 12 and 13 hold the session and the low 12
    // bits the peer id. Session 1 with peer 0 gives 0x9000.
    const std::uint16_t good = static_cast<std::uint16_t>(0x8000 | c.session << 12 | c.peer_id);
    struct bad_case {
      const char *name;
      wire::bytes datagram;
    };
    // Most rows change one thing in an otherwise good datagram. The wrong session wraps within two
    // bits, so session 3 becomes 0. The row with data past the end announces 16 bytes and carries
    // one.
    const bad_case table[] = {
      {"peer id above the peer count", with_header(0x8000 | 200, message)},
      {"wrong session", with_header(static_cast<std::uint16_t>(0x8000 | ((c.session + 1) & 3) << 12 | c.peer_id), message)},
      {"compressed", with_header(good | 0x4000, message)},
      {"one byte", {0x80}},
      {"command 13", with_header(good, {0x8D, 0, 0, 1, 0, 0, 0, 0})},
      {"command 0", with_header(good, {0x00, 0, 0, 1, 0, 0, 0, 0})},
      {"data past the end", with_header(good, {0x86, 0, 0, 1, 0x10, 0x00, 'x'})},
      {"channel that does not exist", with_header(good, wire::send_reliable(9, 1, text("x")))},
      {"connect to an existing peer", with_header(good, wire::connect(7, 1400, 32768, 2, 5, 0))},
    };
    for (const auto &b : table) {
      c.send_raw(b.datagram);
      EXPECT_TRUE(service().empty()) << b.name;
    }
    EXPECT_EQ(peer->state, rudp_peer_state::connected);
    // The connect sent under an existing peer's id must not open a second slot.
    EXPECT_EQ(host->peers[1].state, rudp_peer_state::disconnected);
    // The good message has the same channel and number 1 as several bad rows. Had the host taken
    // one of those, this one would be dropped as a duplicate.
    c.send({message}, true, 2);
    const auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, text("x"));
  }

  TEST_F(protocol_test, unreliable_sends_turn_reliable_when_the_unreliable_numbers_run_out) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);
    // Sets the counter directly instead of sending 65535 messages. The next number would no longer
    // fit the 16-bit field on the wire.
    peer->channels[0].outgoing_unreliable_sequence_number = 0xFFFF;  // 65535 sent since the last reliable one
    host_send(peer, 0, text("late"), 0);
    const auto commands = wire::commands_of(c.receive());
    ASSERT_EQ(commands.size(), 1u);
    // The message was sent without the reliable flag. A new reliable number gives the receiver a
    // fresh base, so a wrapped unreliable number is never mistaken for an old one.
    EXPECT_EQ(commands[0].byte, wire::SEND_RELIABLE | wire::FLAG_ACK);
  }

  TEST_F(protocol_test, round_trip_estimate_follows_the_samples) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->round_trip_time, 50u);  // first sample
    // The first sample replaces the initial estimate instead of being averaged in, and the
    // variance starts at half of it.
    EXPECT_EQ(peer->round_trip_time_variance, 25u);
    c.receive(20);

    // Sets round values, so that the effect of a single sample can be worked out by hand.
    peer->round_trip_time = 500;
    peer->round_trip_time_variance = 0;
    host_send(peer, 0, text("timed"), RUDP_PACKET_FLAG_RELIABLE);
    const auto datagrams = c.receive();
    ASSERT_FALSE(datagrams.empty());
    advance(100);
    c.send({wire::acknowledge(0, 1, datagrams[0].sent_time)}, false);
    service();
    // The sample is 100 ms, 400 below the estimate. An eighth of that comes off the round trip,
    // 500 - 50 = 450, and a quarter goes into the variance, 0 + 100 = 100.
    EXPECT_EQ(peer->round_trip_time, 450u);
    EXPECT_EQ(peer->round_trip_time_variance, 100u);
  }

}  // namespace
