// New QUIC connections under pressure: which Initials start a handshake, which
// must first prove their address with a Retry, which are dropped and which
// refused; and the address tokens that make the proof.
#include "quic/handshake_admission.h"
#include "quic/retry_tokens.h"

#include <netinet/in.h>

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quillmere;

namespace {

  using verdict = handshake_admission::verdict;

  ip_address address(const char *text) {
    return *ip_address::parse(text);
  }

  std::vector<handshake_admission::slot> take(handshake_admission &admission, const ip_address &from, std::size_t count) {
    std::vector<handshake_admission::slot> slots;
    for (std::size_t i = 0; i < count; ++i) {
      slots.push_back(admission.take(from));
    }
    return slots;
  }

  TEST(HandshakeAdmission, RetryPastTheThresholdThenCapsPerAddressAndInTotal) {
    handshake_admission admission;
    auto first = address("192.0.2.1");
    auto stranger = address("198.51.100.7");
    EXPECT_EQ(admission.consider(first, false), verdict::admit);
    auto early = take(admission, first, handshakes_before_retry);
    EXPECT_EQ(admission.consider(first, false), verdict::retry) << "past the threshold";
    EXPECT_EQ(admission.consider(stranger, false), verdict::retry) << "the threshold counts everyone's handshakes";
    EXPECT_EQ(admission.consider(stranger, true), verdict::admit);
    EXPECT_EQ(admission.consider(first, true), verdict::admit);

    auto proven = take(admission, first, handshakes_per_address_limit - handshakes_before_retry);
    EXPECT_EQ(admission.consider(first, true), verdict::drop) << "the address has its share";
    EXPECT_EQ(admission.consider(first, false), verdict::drop);
    EXPECT_EQ(admission.consider(stranger, true), verdict::admit) << "others keep theirs";

    std::vector<handshake_admission::slot> everyone;
    for (int host = 2; admission.in_progress() < handshakes_in_progress_limit; ++host) {
      auto from = address(("203.0.113." + std::to_string(host)).c_str());
      auto room = std::min(handshakes_per_address_limit, handshakes_in_progress_limit - admission.in_progress());
      for (auto &slot : take(admission, from, room)) {
        everyone.push_back(std::move(slot));
      }
    }
    EXPECT_EQ(admission.consider(stranger, true), verdict::drop) << "the total is reached";

    everyone.pop_back();
    EXPECT_EQ(admission.consider(stranger, true), verdict::admit) << "a finished handshake gives its place back";
    EXPECT_EQ(admission.consider(stranger, false), verdict::retry);
    everyone.clear();
    proven.clear();
    early.clear();
    EXPECT_EQ(admission.in_progress(), 0u);
    EXPECT_EQ(admission.in_progress_from(first), 0u);
    EXPECT_EQ(admission.consider(first, false), verdict::admit);
  }

  TEST(HandshakeAdmission, AddressesThatShareAShare) {
    struct case_t {
      const char *holder;
      const char *other;
      bool shared;
    };
    for (const auto &c : std::vector<case_t> {
           {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64
           {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
           {"192.0.2.1", "::ffff:192.0.2.1", true},  // the same IPv4 host written in IPv6 form
           {"192.0.2.1", "192.0.2.2", false},
         }) {
      SCOPED_TRACE(std::string(c.holder) + " / " + c.other);
      handshake_admission admission;
      auto slots = take(admission, address(c.holder), handshakes_per_address_limit);
      EXPECT_EQ(admission.consider(address(c.other), true), c.shared ? verdict::drop : verdict::admit);
    }
  }

  TEST(HandshakeAdmission, SlotsGiveBackOnceWhateverHappensToThem) {
    handshake_admission admission;
    auto from = address("192.0.2.1");
    auto slot = admission.take(from);
    auto moved = std::move(slot);
    EXPECT_FALSE(slot);
    EXPECT_EQ(admission.in_progress(), 1u);
    moved.release();
    moved.release();
    EXPECT_EQ(admission.in_progress(), 0u);
    {
      auto kept = admission.take(from);
      kept = admission.take(from);  // the first one goes as the second takes its place
      EXPECT_EQ(admission.in_progress(), 1u);
    }
    EXPECT_EQ(admission.in_progress(), 0u);
  }

  TEST(HandshakeAdmission, EstablishedConnectionsPerAddressAndInTotal) {
    handshake_admission admission;
    auto first = address("192.0.2.1");
    auto stranger = address("198.51.100.7");
    std::vector<handshake_admission::slot> held;
    for (std::size_t i = 0; i < connections_per_address_limit; ++i) {
      held.push_back(admission.take_established(first));
      ASSERT_TRUE(held.back());
    }
    EXPECT_EQ(admission.consider(first, false), verdict::refuse);
    EXPECT_EQ(admission.consider(first, true), verdict::refuse) << "a proven address is no exception";
    EXPECT_FALSE(admission.take_established(first)) << "handshakes that completed side by side";
    EXPECT_EQ(admission.consider(stranger, false), verdict::admit) << "others keep theirs, and handshakes are not counted";
    EXPECT_EQ(admission.in_progress(), 0u);

    for (int host = 2; admission.established() < connections_limit; ++host) {
      auto from = address(("203.0.113." + std::to_string(host)).c_str());
      while (admission.established_from(from) < connections_per_address_limit && admission.established() < connections_limit) {
        held.push_back(admission.take_established(from));
        ASSERT_TRUE(held.back()) << "room is left below both caps";
      }
    }
    EXPECT_EQ(admission.consider(stranger, true), verdict::refuse) << "the total is reached";
    EXPECT_FALSE(admission.take_established(stranger));

    held.pop_back();
    EXPECT_EQ(admission.consider(stranger, false), verdict::admit) << "a closed connection gives its place back";
    held.clear();
    EXPECT_EQ(admission.established(), 0u);
    EXPECT_EQ(admission.established_from(first), 0u);
  }

  TEST(HandshakeAdmission, RefusalComesBeforeTheHandshakeCaps) {
    handshake_admission admission;
    auto from = address("2001:db8:1:2::1");
    auto handshakes = take(admission, from, handshakes_per_address_limit);
    EXPECT_EQ(admission.consider(from, true), verdict::drop);
    std::vector<handshake_admission::slot> held;
    for (std::size_t i = 0; i < connections_per_address_limit; ++i) {
      held.push_back(admission.take_established(address("2001:db8:1:2::ffff")));  // the same /64
    }
    EXPECT_EQ(admission.consider(from, true), verdict::refuse) << "told at once rather than left to time out";
  }

  sockaddr_in endpoint(const char *ip, std::uint16_t port) {
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
  }

  ngtcp2_cid id(std::uint8_t fill, std::size_t length) {
    ngtcp2_cid cid {};
    cid.datalen = length;
    std::memset(cid.data, fill, length);
    return cid;
  }

  // A client's first Initial as the server decoded it.
  ngtcp2_pkt_hd client_initial(const ngtcp2_cid &dcid, const ngtcp2_cid &scid, std::string &token) {
    ngtcp2_pkt_hd header {};
    header.version = NGTCP2_PROTO_VER_V1;
    header.type = NGTCP2_PKT_INITIAL;
    header.dcid = dcid;
    header.scid = scid;
    header.token.base = reinterpret_cast<std::uint8_t *>(token.data());
    header.token.len = token.size();
    return header;
  }

  struct retry_fields {
    ngtcp2_cid dcid {};
    ngtcp2_cid scid {};
    std::string token;
  };

  // Long header: first byte, version, then each id after its length byte;
  // the token runs up to the 16-byte integrity tag.
  retry_fields read_retry(const std::uint8_t *packet, std::size_t size) {
    retry_fields fields;
    std::size_t at = 5;
    for (auto *cid : {&fields.dcid, &fields.scid}) {
      cid->datalen = packet[at];
      std::memcpy(cid->data, packet + at + 1, cid->datalen);
      at += 1 + cid->datalen;
    }
    fields.token.assign(reinterpret_cast<const char *>(packet + at), size - at - 16);
    return fields;
  }

  bool same(const ngtcp2_cid &a, const ngtcp2_cid &b) {
    return a.datalen == b.datalen && std::memcmp(a.data, b.data, a.datalen) == 0;
  }

  TEST(RetryTokens, AnsweredFromTheSameAddressWithinTheLifetimeOnly) {
    retry_tokens tokens;
    auto client = endpoint("192.0.2.1", 40000);
    const auto *from = reinterpret_cast<const sockaddr *>(&client);
    auto first_dcid = id(0x11, 8);
    auto client_id = id(0x22, 16);
    std::string none;
    auto first = client_initial(first_dcid, client_id, none);
    const ngtcp2_tstamp issued = 1000 * NGTCP2_SECONDS;
    EXPECT_EQ(tokens.examine(first, from, sizeof(client), issued).state, retry_token_state::absent);

    std::uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    auto size = tokens.write_retry(first, from, sizeof(client), issued, packet, sizeof(packet));
    ASSERT_GT(size, 0u);
    EXPECT_EQ((packet[0] & 0xF0), 0xF0) << "a long-header Retry";
    auto retry = read_retry(packet, size);
    EXPECT_TRUE(same(retry.dcid, client_id)) << "addressed to the client's own id";

    auto answer = client_initial(retry.scid, client_id, retry.token);
    auto valid = tokens.examine(answer, from, sizeof(client), issued + NGTCP2_SECONDS);
    EXPECT_EQ(valid.state, retry_token_state::valid);
    EXPECT_TRUE(valid.after_retry);
    EXPECT_TRUE(same(valid.original_dcid, first_dcid)) << "the id before the Retry comes back out";

    struct case_t {
      const char *why;
      sockaddr_in from;
      ngtcp2_cid dcid;
      std::string token;
      ngtcp2_tstamp at;
      retry_token_state expected;
    };
    auto flipped = retry.token;
    flipped.back() ^= 1;
    const auto invalid = retry_token_state::invalid;
    for (auto c : std::vector<case_t> {
           {"another address", endpoint("192.0.2.2", 40000), retry.scid, retry.token, issued, invalid},
           {"another port", endpoint("192.0.2.1", 40001), retry.scid, retry.token, issued, invalid},
           {"another connection id", client, id(0x33, 18), retry.token, issued, invalid},
           {"a changed byte", client, retry.scid, flipped, issued, invalid},
           {"past its lifetime", client, retry.scid, retry.token, issued + retry_token_lifetime + 1, invalid},
           {"another server's kind of token", client, retry.scid, std::string("\x36") + retry.token.substr(1), issued,
            retry_token_state::absent},
         }) {
      SCOPED_TRACE(c.why);
      auto header = client_initial(c.dcid, client_id, c.token);
      EXPECT_EQ(tokens.examine(header, reinterpret_cast<const sockaddr *>(&c.from), sizeof(c.from), c.at).state, c.expected);
    }
    retry_tokens other_process;
    EXPECT_EQ(other_process.examine(answer, from, sizeof(client), issued).state, invalid) << "each process has its own secret";
  }

  TEST(RetryTokens, ReturningTokensProveTheAddressAloneUntilTheyExpire) {
    retry_tokens tokens;
    auto client = endpoint("192.0.2.1", 40000);
    const ngtcp2_tstamp issued = 1000 * NGTCP2_SECONDS;
    std::uint8_t bytes[NGTCP2_CRYPTO_MAX_REGULAR_TOKENLEN];
    auto length = tokens.write_returning_token(reinterpret_cast<const sockaddr *>(&client), sizeof(client), issued, bytes);
    ASSERT_GT(length, 0u);
    std::string token(reinterpret_cast<const char *>(bytes), length);
    auto flipped = token;
    flipped.back() ^= 1;

    struct case_t {
      const char *why;
      const retry_tokens &verifier;
      sockaddr_in from;
      std::string token;
      ngtcp2_tstamp at;
      retry_token_state expected;
    };
    const auto valid = retry_token_state::valid;
    const auto absent = retry_token_state::absent;  // a new client, not a refused one
    retry_tokens other_process;
    for (auto c : std::vector<case_t> {
           {"its next connection, from another port", tokens, endpoint("192.0.2.1", 50000), token, issued + 600 * NGTCP2_SECONDS, valid},
           {"within its lifetime", tokens, client, token, issued + returning_token_lifetime - 1, valid},
           {"at the end of its lifetime", tokens, client, token, issued + returning_token_lifetime, absent},
           {"another address", tokens, endpoint("192.0.2.2", 40000), token, issued, absent},
           {"a changed byte", tokens, client, flipped, issued, absent},
           {"an earlier run's", other_process, client, token, issued, absent},
         }) {
      SCOPED_TRACE(c.why);
      auto header = client_initial(id(0x11, 8), id(0x22, 16), c.token);
      auto check = c.verifier.examine(header, reinterpret_cast<const sockaddr *>(&c.from), sizeof(c.from), c.at);
      EXPECT_EQ(check.state, c.expected);
      EXPECT_FALSE(check.after_retry) << "no Retry to answer";
    }
  }

}  // namespace
