// Hostile or unlucky conditions: fragment totals a peer declares, allocation
// failures, and the clock the transport runs on.
#include "host_fixture.h"

#include <ctime>

namespace {

  using faults_test = host_fixture;

  // Counts only acknowledgements and ignores other commands; each comparison adds 0 or 1.
  std::size_t acknowledgements_in(wire::client &c) {
    std::size_t n = 0;
    for (const auto &command : wire::commands_of(c.receive(20))) {
      n += command.number() == wire::ACKNOWLEDGE;
    }
    return n;
  }

  TEST_F(faults_test, refuses_fragment_totals_beyond_what_the_host_accepts) {
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    // Takes the replies to the handshake off the socket, so that the counts below concern the
    // fragments alone.
    c.receive(20);
    const wire::bytes piece(800, 0x5A);
    struct oversized {
      const char *name;
      std::uint32_t count, total;
    };
    // Each would make the host allocate the declared total before the second fragment.
    const oversized table[] = {
      {"ten megabytes", 12'000, 10 * 1024 * 1024},
      {"just above the limit", 100, static_cast<std::uint32_t>(host->maximum_fragmented_message + 1)},
      {"the protocol's largest count", 1024 * 1024, 32 * 1024 * 1024},
    };
    std::uint16_t sequence = 1;
    for (const auto &o : table) {
      // The piece itself is valid, being number 0 at offset 0, so only the declared totals can
      // cause the refusal. The sequence stays at 1 throughout, because a refused fragment must not
      // use up its number; the ordinary message afterwards is accepted with 1 as well.
      c.send({wire::send_fragment(0, sequence, sequence, o.count, 0, o.total, 0, piece)}, true, 5);
      EXPECT_TRUE(service().empty()) << o.name;
      EXPECT_EQ(peer->total_waiting_data, 0u) << o.name;
      EXPECT_EQ(acknowledgements_in(c), 0u) << o.name;
    }
    EXPECT_EQ(peer->state, rudp_peer_state::connected);

    // A message at the limit still goes through.
    c.send({wire::send_reliable(0, 1, text("still here"))}, true, 6);
    const auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, text("still here"));
  }

  TEST_F(faults_test, drops_fragments_inconsistent_with_their_message) {
    wire::client c(port);
    ASSERT_NE(connect(c), nullptr);
    c.receive(20);
    wire::bytes message(2000);
    // The pattern repeats every 256 bytes, which does not divide 800, so the pieces differ: they
    // begin with 0, 224 and 192. A piece put in the wrong place would therefore change the
    // message.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const auto piece = [&](std::uint32_t n) {
      // 2000 bytes make three pieces: 0 to 800, 800 to 1600, and a short last one of 400 bytes
      // from 1600 to 2000.
      const std::size_t offset = n * 800, end = std::min<std::size_t>(offset + 800, message.size());
      return wire::bytes(message.begin() + offset, message.begin() + end);
    };
    c.send({wire::send_fragment(0, 1, 1, 3, 0, 2000, 0, piece(0))}, true, 1);
    EXPECT_TRUE(service().empty());
    EXPECT_EQ(acknowledgements_in(c), 1u);

    struct inconsistent {
      const char *name;
      wire::bytes command;
    };
    const wire::bytes garbage(800, 0xEE);
    // Each entry changes one value of the valid second fragment, which has count 3, number 1,
    // total 2000 and offset 800. Number 3 is out of range because numbers run from 0 to 2, and
    // offset 1500 plus 800 bytes ends at 2300, past the total.
    const inconsistent table[] = {
      {"other total", wire::send_fragment(0, 2, 1, 3, 1, 3000, 800, garbage)},
      {"other count", wire::send_fragment(0, 2, 1, 4, 1, 2000, 800, garbage)},
      {"number beyond count", wire::send_fragment(0, 2, 1, 3, 3, 2000, 800, garbage)},
      {"offset beyond total", wire::send_fragment(0, 2, 1, 3, 1, 2000, 2000, garbage)},
      {"runs past the total", wire::send_fragment(0, 2, 1, 3, 1, 2000, 1500, garbage)},
    };
    for (const auto &i : table) {
      c.send({i.command}, true, 2);
      EXPECT_TRUE(service().empty()) << i.name;
      EXPECT_EQ(acknowledgements_in(c), 0u) << i.name;
    }
    // Sequence 2 is used again, now with the right contents. It is accepted only if the refused
    // fragments neither advanced the sequence nor marked piece 1 as received, and none of their
    // 0xEE bytes may show up in the message.
    c.send({wire::send_fragment(0, 2, 1, 3, 1, 2000, 800, piece(1)), wire::send_fragment(0, 3, 1, 3, 2, 2000, 1600, piece(2))},
           true, 3);
    const auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, message);
  }

  // Fails every allocation while armed.
  struct failing_allocator {
    // Static because the allocator takes plain function pointers and has no object to carry state.
    // Release keeps working while armed, so the transport can still free what it holds.
    static inline bool armed = false;
    static void *allocate(std::size_t size) { return armed ? nullptr : std::malloc(size); }
    static void release(void *p) { std::free(p); }
  };

  TEST_F(faults_test, allocation_failure_drops_the_message_and_the_retransmission_gets_through) {
    const rudp_allocator allocator {failing_allocator::allocate, failing_allocator::release};
    rudp_set_allocator(&allocator);
    wire::client c(port);
    rudp_peer *peer = connect(c);
    ASSERT_NE(peer, nullptr);
    c.receive(20);

    failing_allocator::armed = true;
    // Both commands travel in one datagram, and neither may be acknowledged: an acknowledged
    // message would not be sent again, and so would be lost for good.
    c.send({wire::send_reliable(0, 1, text("first try")), wire::ping(1)}, true, 1);
    EXPECT_TRUE(service().empty());
    wire::client other(port);
    other.send({wire::connect(7, 1400, 32768, 2, 99, 0)}, true, 1);  // no room for a new peer's channels
    EXPECT_TRUE(service().empty());
    rudp_packet *packet = rudp_packet_create("x", 1, RUDP_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(packet, nullptr);
    failing_allocator::armed = false;

    // The failed connect must leave the second slot free, and the existing peer must survive the
    // shortage.
    EXPECT_EQ(host->peers[1].state, rudp_peer_state::disconnected);
    EXPECT_EQ(peer->state, rudp_peer_state::connected);
    EXPECT_EQ(acknowledgements_in(c), 0u);
    // Repeats sequence 1 as a retransmission would. It is delivered exactly once, so the failed
    // attempt cannot have counted as received.
    c.send({wire::send_reliable(0, 1, text("first try"))}, true, 2);
    const auto events = service();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, text("first try"));
    // The allocator setting is not tied to a host, so it would otherwise stay in force for later
    // tests.
    rudp_set_allocator(nullptr);
  }

  TEST(rudp_time, runs_on_the_monotonic_clock) {
    const auto read = [] {
      timespec t {};
      clock_gettime(CLOCK_MONOTONIC, &t);
      // Seconds are widened to 64 bits before the multiplication; the cut to 32 bits comes last,
      // so the value wraps about every 49.7 days.
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000);
    };
    const std::uint32_t before = read();
    const std::uint32_t now = rudp_time_get();
    const std::uint32_t after = read();
    // Compares distances from the first reading so that a wrap in between does no harm. With
    // before 4294967290, now 4 and after 6, the distances are 10 and 12, whereas comparing the raw
    // values would fail. A clock reading earlier than before would give a huge distance.
    EXPECT_LE(static_cast<std::uint32_t>(now - before), static_cast<std::uint32_t>(after - before));
  }

}  // namespace
