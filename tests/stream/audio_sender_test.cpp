/*
 * Sends audio packets over a loopback pair and checks the datagrams that arrive byte by byte. The
 * fixture owns the stream state, and each view points the sender at it, so tests can preset the
 * sequence number and timestamp and read the sequence back afterwards. Parity is recomputed with
 * separate field arithmetic, and ciphertext with a second cipher context. The cases cover
 * grouping, encryption, sequence wrap and the size limit.
 */
#include "stream/audio_sender.h"

#include "foundation/wire_bytes.h"
#include "loopback_receiver.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

  using bytes = std::vector<std::uint8_t>;
  using byte_order::load_be;

  // GF(2^8) with the polynomial 0x11D, written out here so that a fault in
  // the codec's tables cannot hide in the test.
  std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    // Shift-and-add multiplication: for each set bit of b, the matching doubling of a is added by
    // XOR. When doubling pushes out the top bit, 0x1D, the low byte of the polynomial, folds it
    // back. For 0x80 times 2, a becomes 0x00, then 0x1D, which is the product.
    std::uint8_t product = 0;
    while (b != 0) {
      if (b & 1) product ^= a;
      const bool carry = (a & 0x80) != 0;
      a = static_cast<std::uint8_t>(a << 1);
      if (carry) a ^= 0x1D;
      b >>= 1;
    }
    return product;
  }

  // One row per parity packet, one column per data packet of the group.
  const std::uint8_t coefficients[2][4] = {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};

  class AudioSender: public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, ahead of any parity computation.
    static void SetUpTestSuite() { fec_select_kernels(); }

    // A null cipher means plain payloads. The view holds a pointer to the fixture's state, so it
    // must not outlive the fixture.
    stream::audio_session_view view(crypto::aes_cbc_context *cipher = nullptr) {
      stream::audio_session_view v;
      v.cipher = cipher;
      v.key_id = 0x01020304;
      v.packet_duration = 5;
      v.state = &state;
      v.peer = net.receiver_endpoint();
      v.source = boost::asio::ip::make_address("127.0.0.1");
      return v;
    }

    // The seed shifts the whole pattern, so packets differ from each other: seed 0 starts 0, 7, 14
    // and seed 1 starts 31, 38, 45.
    static bytes packet_of(std::size_t size, std::uint8_t seed) {
      bytes b(size);
      for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
      return b;
    }

    test_support::loopback_pair net;
    stream::audio_stream_state state;
  };

  TEST_F(AudioSender, FourPacketsThenTwoParityPacketsOverThem) {
    stream::audio_sender sender(net.sender_fd());
    auto v = view();
    std::vector<bytes> packets;
    // Four packets fill a group and bring two parity packets with them; the fifth shows how the
    // next group begins. That makes seven datagrams.
    for (std::uint8_t i = 0; i < 5; ++i) {
      packets.push_back(packet_of(60, i));
      sender.send_packet(v, packets.back());
    }
    const auto received = net.receive(7);
    ASSERT_EQ(received.size(), 7u);

    for (int i = 0; i < 4; ++i) {
      const auto &d = received[i];
      ASSERT_EQ(d.size(), 12u + 60);
      EXPECT_EQ(d[0], 0x80);
      EXPECT_EQ(d[1], 97);
      EXPECT_EQ(load_be<2>(d.data() + 2), static_cast<unsigned>(i));
      // Timestamps advance by the packet duration: 0, 5, 10, 15.
      EXPECT_EQ(load_be<4>(d.data() + 4), static_cast<unsigned>(5 * i));
      EXPECT_EQ(load_be<4>(d.data() + 8), 0u);
      EXPECT_EQ(bytes(d.begin() + 12, d.end()), packets[i]);
    }
    for (int r = 0; r < 2; ++r) {
      const auto &d = received[4 + r];
      // The payload follows a 12-byte packet header and a further 12 bytes that describe the
      // group.
      ASSERT_EQ(d.size(), 24u + 60);
      EXPECT_EQ(d[0], 0x80);
      EXPECT_EQ(d[1], 127);
      // Parity packets carry numbers 4 and 5 without using them up: the next data packet is number
      // 4 as well.
      EXPECT_EQ(load_be<2>(d.data() + 2), 4u + r);
      EXPECT_EQ(load_be<8>(d.data() + 4), 0u);
      EXPECT_EQ(d[12], r);
      EXPECT_EQ(d[13], 97);
      EXPECT_EQ(load_be<2>(d.data() + 14), 0u);  // base sequence
      EXPECT_EQ(load_be<4>(d.data() + 16), 0u);  // base timestamp
      EXPECT_EQ(load_be<4>(d.data() + 20), 0u);
      for (std::size_t k = 0; k < 60; ++k) {
        std::uint8_t expected = 0;
        // Each parity byte mixes the bytes at the same position in all four packets, each scaled
        // by its coefficient.
        for (int j = 0; j < 4; ++j) expected ^= gf_mul(coefficients[r][j], packets[j][k]);
        ASSERT_EQ(d[24 + k], expected) << "parity " << r << " byte " << k;
      }
    }
    // The fifth packet starts the next group under sequence number 4.
    EXPECT_EQ(load_be<2>(received[6].data() + 2), 4u);
    // Four packets of duration 5 came before it.
    EXPECT_EQ(load_be<4>(received[6].data() + 4), 20u);
  }

  // The 100-byte payload is padded to the next multiple of 16, which is 112.
  TEST_F(AudioSender, EncryptedPacketsArePaddedAndKeyedBySequence) {
    const bytes key(16, 0x5A);
    crypto::aes_cbc_context cipher(key, true);
    stream::audio_sender sender(net.sender_fd());
    auto v = view(&cipher);
    state.sequence = 5;
    const auto packet = packet_of(100, 9);
    sender.send_packet(v, packet);
    const auto received = net.receive(1);
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 12u + 112);

    crypto::aes_cbc_context reference(key, true);
    // The first four bytes are the key id plus the sequence number, big-endian: 0x01020304 + 5 =
    // 0x01020309. The rest stay zero.
    crypto::iv_t iv {0x01, 0x02, 0x03, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bytes expected(112);
    ASSERT_EQ(reference.encrypt({reinterpret_cast<const char *>(packet.data()), packet.size()}, expected.data(), iv), 112);
    EXPECT_EQ(bytes(received[0].begin() + 12, received[0].end()), expected);
  }

  // The group covers 65532 to 65535, so its parity numbers continue past the 16-bit limit as 0 and
  // 1.
  TEST_F(AudioSender, SequenceNumbersWrapInAlignedGroups) {
    stream::audio_sender sender(net.sender_fd());
    auto v = view();
    state.sequence = 65532;
    state.timestamp = 1000;
    for (std::uint8_t i = 0; i < 4; ++i) sender.send_packet(v, packet_of(20, i));
    const auto received = net.receive(6);
    ASSERT_EQ(received.size(), 6u);
    EXPECT_EQ(load_be<2>(received[3].data() + 2), 65535u);
    EXPECT_EQ(load_be<2>(received[4].data() + 2), 0u);
    EXPECT_EQ(load_be<2>(received[5].data() + 2), 1u);
    // The base fields still name the group's first packet, although the parity packets' own
    // numbers have wrapped.
    EXPECT_EQ(load_be<2>(received[4].data() + 14), 65532u);
    EXPECT_EQ(load_be<4>(received[4].data() + 16), 1000u);
    EXPECT_EQ(state.sequence, 0u);
  }

  TEST_F(AudioSender, PayloadsLargerThanTheirSlotAreRefused) {
    const bytes key(16, 0x11);
    crypto::aes_cbc_context cipher(key, true);
    stream::audio_sender sender(net.sender_fd());
    struct row {
      std::string name;
      bool encrypted;
      std::size_t size;
      bool sent;
    };
    // Padding always adds at least one byte: 2047 bytes become 2048 and fit, while 2048 become
    // 2064 and do not. Only two rows are sent, so no group fills up and no parity packet disturbs
    // the counts.
    for (const auto &r : {row {"plain, exactly the slot", false, 2048, true}, row {"plain, one byte over", false, 2049, false},
                          row {"encrypted, padded to the slot", true, 2047, true},
                          row {"encrypted, padded past the slot", true, 2048, false}}) {
      // A new capture for each row keeps an earlier refusal from counting for a later one.
      log_capture log;
      auto v = view(r.encrypted ? &cipher : nullptr);
      const auto before = state.sequence;
      sender.send_packet(v, packet_of(r.size, 1));
      const auto received = net.receive(1, std::chrono::milliseconds(r.sent ? 2000 : 200));
      EXPECT_EQ(received.size(), r.sent ? 1u : 0u) << r.name;
      // A refused packet must not use up a sequence number.
      EXPECT_EQ(state.sequence, r.sent ? before + 1 : before) << r.name;
      EXPECT_EQ(log.contains("Audio packet too large for its slot"), !r.sent) << r.name;
    }
  }

}  // namespace
