// The bridge record and media record functions over a connected pair of
// stream sockets: the length checks, records split over reads and packed
// into one read, the peer going away, the exact media bytes and the send
// deadline against a reader that stopped.
#include "browser/bridge_records.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

  using namespace std::chrono_literals;
  using nlohmann::json;
  using bytes = std::vector<std::uint8_t>;

  // Both ends are non-blocking. The functions under test get `host`, and the test plays the peer
  // on `gateway`.
  struct socket_pair {
    int host = -1;
    int gateway = -1;
    socket_pair() {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        throw std::runtime_error("socketpair");
      }
      host = fds[0];
      gateway = fds[1];
    }
    ~socket_pair() {
      close_gateway();
      ::close(host);
    }
    void close_gateway() {
      if (gateway >= 0) {
        ::close(gateway);
        // Marks the end as closed, so the destructor does not close the same number again after a
        // test has already hung up.
        gateway = -1;
      }
    }
    // Blocking writes from the gateway's side, however large.
    void send(const bytes &data) const {
      std::size_t sent = 0;
      while (sent < data.size()) {
        const ssize_t n = ::send(gateway, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        }
        else if (errno == EAGAIN) {
          // The socket buffer is full. There is no deadline here, so a record larger than the
          // buffers needs someone reading at the same time.
          std::this_thread::sleep_for(1ms);
        }
        else {
          throw std::runtime_error("send");
        }
      }
    }
    bytes receive(std::size_t count) const {
      bytes data(count);
      std::size_t got = 0;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (got < count && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(gateway, data.data() + got, count - got, 0);
        if (n > 0) {
          got += static_cast<std::size_t>(n);
        }
        else {
          std::this_thread::sleep_for(1ms);
        }
      }
      // Cut to what really arrived, so a short read shows up as a failed comparison and not as
      // trailing zeros.
      data.resize(got);
      return data;
    }
  };

  bytes length_prefix(std::uint32_t length) {
    // Big-endian, most significant byte first: 26 becomes 0, 0, 0, 26.
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
  }

  bytes record_of(const std::string &body) {
    auto record = length_prefix(static_cast<std::uint32_t>(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    return record;
  }

  // Polls like the accept loop does, until a record arrives or the deadline.
  std::optional<json> read_until(int socket, bytes &pending, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Bytes of an unfinished record stay in `pending` between passes, so the same vector must be
      // handed in each time. Errors from read_record are not caught here and reach the test.
      if (auto record = browser::read_record(socket, pending)) {
        return record;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Only Error and types derived from it are caught; any other exception escapes and fails the
  // test. The text must match in full.
  template <class Error>
  void expect_error(const std::function<void()> &call, const std::string &text) {
    try {
      call();
      ADD_FAILURE() << "no error, expected " << text;
    }
    catch (const Error &error) {
      EXPECT_EQ(error.what(), text);
    }
  }

}  // namespace

TEST(BridgeRecords, LengthFieldLimitsAreCheckedOnceFourBytesArrive) {
  // The two largest values also guard against wrapping: adding the four prefix bytes to 0xFFFFFFFD
  // in 32 bits gives 1, which would look like a tiny record.
  const struct {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{0, false}, {2'105'345, false}, {0xFFFFFFFF, false}, {0xFFFFFFFD, false}};
  for (const auto &c : cases) {
    socket_pair pair;
    pair.send(length_prefix(c.length));  // no body at all
    bytes pending;
    expect_error<std::invalid_argument>([&] { browser::read_record(pair.host, pending); }, "Invalid browser record size");
    // The bytes stay, so the next call raises again rather than reading on.
    expect_error<std::invalid_argument>([&] { browser::read_record(pair.host, pending); }, "Invalid browser record size");
  }
}

TEST(BridgeRecords, TheLargestRecordIsReadOverSeveralCalls) {
  socket_pair pair;
  // The two quotes added around the text bring the body to exactly the limit.
  const std::string text(browser::host_record_limit - 2, 'x');
  const auto record = record_of("\"" + text + "\"");
  // Writing needs its own thread: send waits once the socket buffers are full, and only read_until
  // on this thread empties them.
  std::thread writer([&] { pair.send(record); });
  bytes pending;
  auto value = read_until(pair.host, pending);
  writer.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->get<std::string>(), text);
  // A finished record is removed from the buffer, or the next call would parse it again.
  EXPECT_TRUE(pending.empty());
}

TEST(BridgeRecords, WhatHasArrivedIsTakenInOneCall) {
  // The accept loop polls each connection once a pass against the first
  // record's deadline: a record that is already there must not wait for
  // more passes, one read each.
  socket_pair pair;
  // One and a half chunks, so a single read of one chunk cannot hold it. read_record is called
  // once, without read_until, to show that it keeps reading by itself.
  const std::string text(3 * browser::read_chunk_size / 2, 'x');
  pair.send(record_of("\"" + text + "\""));
  bytes pending;
  auto value = browser::read_record(pair.host, pending);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->get<std::string>(), text);
}

TEST(BridgeRecords, SplitPrefixAndPackedRecords) {
  socket_pair pair;
  auto first = record_of(R"({"op":"health"})");
  auto second = record_of(R"({"op":"ping","sent":1})");
  // Two of the four length bytes: too few to know the size, so the call has to return nothing and
  // keep them.
  pair.send({first.begin(), first.begin() + 2});
  bytes pending;
  EXPECT_FALSE(browser::read_record(pair.host, pending));
  // The rest of the first record and the whole second one go out together, so one read may pick up
  // both.
  bytes rest {first.begin() + 2, first.end()};
  rest.insert(rest.end(), second.begin(), second.end());
  pair.send(rest);
  EXPECT_EQ(read_until(pair.host, pending), json({{"op", "health"}}));
  // The second record is served from what was already read: with the peer
  // gone, reading the socket would raise.
  pair.close_gateway();
  EXPECT_EQ(browser::read_record(pair.host, pending), json({{"op", "ping"}, {"sent", 1}}));
  expect_error<std::runtime_error>([&] { browser::read_record(pair.host, pending); }, "Browser bridge disconnected");
}

TEST(BridgeRecords, PeerClosingBeforeOrInsideARecord) {
  // The first case closes before any byte. The second announces a body of ten bytes and delivers
  // two.
  for (const bytes &sent : {bytes {}, bytes {0, 0, 0, 10, '{', '"'}}) {
    socket_pair pair;
    pair.send(sent);
    pair.close_gateway();
    bytes pending;
    expect_error<std::runtime_error>(
      [&] {
        // The error may come on any of three calls, so a call that returns nothing before the
        // close is noticed does not fail the test.
        for (int i = 0; i < 3; ++i) {
          browser::read_record(pair.host, pending);
        }
      },
      "Browser bridge disconnected");
  }
}

TEST(BridgeRecords, BodiesHoldExactlyOneJsonText) {
  // Whitespace around the JSON text is fine, but anything after it is an error, so "{}{}" is not
  // read as two records. In the UTF-8 case 0xC3 needs a continuation byte, and 0x28 is not one.
  const struct {
    std::string body;
    bool parses;
  } cases[] = {
    {"{} ", true},
    {" {\"a\":[1,2]}\n", true},
    {"{}x", false},
    {"{}{}", false},
    {"{\"a\":\"\xC3\x28\"}", false},  // invalid UTF-8 inside a string
    {"nope", false},
  };
  for (const auto &c : cases) {
    socket_pair pair;
    pair.send(record_of(c.body));
    bytes pending;
    if (c.parses) {
      EXPECT_TRUE(read_until(pair.host, pending)) << c.body;
    }
    else {
      EXPECT_THROW(read_until(pair.host, pending), json::parse_error) << c.body;
    }
  }
}

TEST(BridgeRecords, WrittenRecordsAreCompactSortedAndUtf8) {
  socket_pair pair;
  // The keys go in as b, a, c and come out sorted, because the JSON library keeps objects in an
  // ordered map. The é stays as its two UTF-8 bytes and is not escaped.
  browser::write_record(pair.host, {{"b", 1}, {"a", "\xC3\xA9 x"}, {"c", json::array({true, nullptr})}});
  const std::string body = "{\"a\":\"\xC3\xA9 x\",\"b\":1,\"c\":[true,null]}";
  EXPECT_EQ(pair.receive(4 + body.size()), record_of(body));
  // Text from outside that is not UTF-8 still makes a record the gateway reads.
  browser::write_record(pair.host, {{"Caf\xE9", "\xFF"}});
  // Each bad byte, 0xE9 in the key and 0xFF in the value, becomes U+FFFD, the bytes EF BF BD.
  const std::string replaced = "{\"Caf\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}";
  EXPECT_EQ(pair.receive(4 + replaced.size()), record_of(replaced));
  // compact_text is strict where write_record replaces: the same kind of bad byte makes it throw.
  EXPECT_THROW(browser::compact_text({{"bad", "\xFF"}}), json::type_error);
}

TEST(BridgeRecords, MediaRecordSizes) {
  const auto empty = browser::make_media_record(browser::media_kind::audio, 1, 7, 9, {});
  // 4 bytes of length and 24 of header. The length leaves out its own four bytes, so it reads 24.
  ASSERT_EQ(empty.size(), 28U);
  EXPECT_EQ(bytes(empty.begin(), empty.begin() + 4), length_prefix(24));

  const bytes largest(browser::media_payload_limit, 0xAB);
  const auto full = browser::make_media_record(browser::media_kind::video, 1, 1, 1, largest);
  EXPECT_EQ(full.size(), browser::media_payload_limit + 28);
  // 4,194,328 is the 4 MiB payload limit plus the 24 header bytes.
  EXPECT_EQ(bytes(full.begin(), full.begin() + 4), length_prefix(4'194'328));
  EXPECT_EQ(full.back(), 0xAB);

  // One byte over the limit is refused with an exception; the payload is not cut to fit.
  const bytes too_large(browser::media_payload_limit + 1);
  expect_error<std::invalid_argument>([&] { browser::make_media_record(browser::media_kind::video, 0, 0, 0, too_large); },
                                      "Frame too large");
}

TEST(BridgeRecords, MediaHeaderByteForByte) {
  const bytes payload {0xDE, 0xAD};
  const auto record = browser::make_media_record(browser::media_kind::video, 1, 0x01020304, 0x1122334455667788ULL, payload);
  // In order: the length 26 (24 + 2), the mark QL, the version 1, the kind, the flags, three zero
  // bytes, the id, the time, the payload length 2 and the payload. The id and time have a
  // different value in every byte, so a swapped byte order would show.
  const bytes expected {0, 0, 0, 26, 'Q', 'L', 1, 1, 1, 0, 0, 0, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44,
                        0x55, 0x66, 0x77, 0x88, 0, 0, 0, 2, 0xDE, 0xAD};
  EXPECT_EQ(record, expected);
}

TEST(BridgeRecords, ControlRecordOfFifteenBytesIsFortyThree) {
  socket_pair pair;
  browser::write_control_media(pair.host, {{"type", "pong"}});  // {"type":"pong"}: 15 bytes
  const std::string text = R"({"type":"pong"})";
  // 0x27 is 39, the 24 header bytes plus 15 of text. A control record has kind 3 and leaves flags,
  // id and time at zero.
  bytes expected {0x00, 0x00, 0x00, 0x27, 'Q', 'L', 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x0F};
  expected.insert(expected.end(), text.begin(), text.end());
  ASSERT_EQ(expected.size(), 43U);
  EXPECT_EQ(pair.receive(43), expected);
}

TEST(BridgeRecords, SendGivesUpOnAStalledReaderAndOnAClosedSocket) {
  {
    socket_pair pair;
    // The test lasts as long as the send deadline, since nothing drains the socket and only the
    // timeout ends the call.
    const bytes flood(8 << 20, 1);  // far beyond the socket buffers; nobody reads
    expect_error<std::runtime_error>([&] { browser::send_all(pair.host, flood); }, "Browser bridge backpressure timeout");
  }
  {
    socket_pair pair;
    ::shutdown(pair.host, SHUT_WR);
    // With the sending side shut down the write fails at once. It has to surface as an exception,
    // since an unhandled SIGPIPE would end the whole program.
    expect_error<std::runtime_error>([&] { browser::write_record(pair.host, {{"ok", true}}); }, "Browser bridge closed");
  }
}
