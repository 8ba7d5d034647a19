// Single and batched UDP sends over loopback, watched through the system-call seam.
#include "platform/datagram.h"
#include "platform/linux/datagram_calls.h"
#include "support/log_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace {

  using bytes = std::vector<std::uint8_t>;
  namespace ip = boost::asio::ip;

  struct udp_socket {
    int fd;
    explicit udp_socket(int family, const char *bind_to = nullptr): fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
      if (bind_to != nullptr) {
        sockaddr_storage s {};
        socklen_t length;
        if (family == AF_INET) {
          auto *a = reinterpret_cast<sockaddr_in *>(&s);
          a->sin_family = AF_INET;
          inet_pton(AF_INET, bind_to, &a->sin_addr);
          length = sizeof(*a);
        } else {
          auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
          a->sin6_family = AF_INET6;
          inet_pton(AF_INET6, bind_to, &a->sin6_addr);
          length = sizeof(*a);
        }
        ::bind(fd, reinterpret_cast<sockaddr *>(&s), length);
      }
    }
    ~udp_socket() { ::close(fd); }

    std::uint16_t port() const {
      sockaddr_storage s {};
      socklen_t length = sizeof(s);
      getsockname(fd, reinterpret_cast<sockaddr *>(&s), &length);
      return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(s).sin_port
                                          : reinterpret_cast<sockaddr_in6 &>(s).sin6_port);
    }

    struct datagram {
      bytes data;
      std::string from;
    };

    std::vector<datagram> receive_all() {
      std::vector<datagram> out;
      pollfd p {fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      std::uint8_t buffer[65536];
      for (int idle = 0; idle < 3;) {
        sockaddr_storage from {};
        socklen_t length = sizeof(from);
        const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0) {
          ++idle;
          ::poll(&p, 1, 20);
          continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(from).sin_addr, text, sizeof(text));
        } else {
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(from).sin6_addr, text, sizeof(text));
        }
        out.push_back({bytes(buffer, buffer + n), text});
      }
      return out;
    }
  };

  // What each sendmsg call carried, and failures to inject.
  struct recorded_call {
    std::size_t entries;
    std::size_t bytes;
    int segment;  // -1 without a segment message
  };

  struct seam {
    static inline std::vector<recorded_call> calls;
    static inline int fail_sendmsg_from = -1;  // index of the first failing call
    static inline int sendmsg_error = EIO;
    static inline int mmsg_limit = -1;  // sendmmsg sends at most this many, then fails
    static inline int mmsg_error = EIO;
    static inline int mmsg_calls = 0;
    static inline bool poll_fails = false;

    static ssize_t sendmsg(int fd, const msghdr *m, int flags) {
      recorded_call call {m->msg_iovlen, 0, -1};
      for (std::size_t i = 0; i < m->msg_iovlen; ++i) call.bytes += m->msg_iov[i].iov_len;
      for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(m)); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(m), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
          std::uint16_t v;
          std::memcpy(&v, CMSG_DATA(c), sizeof(v));
          call.segment = v;
        }
      }
      const int index = static_cast<int>(calls.size());
      calls.push_back(call);
      if (fail_sendmsg_from >= 0 && index >= fail_sendmsg_from) {
        errno = sendmsg_error;
        return -1;
      }
      return ::sendmsg(fd, m, flags);
    }

    static int sendmmsg(int fd, mmsghdr *m, unsigned count, int flags) {
      ++mmsg_calls;
      if (mmsg_limit == 0) {
        errno = mmsg_error;
        return -1;
      }
      if (mmsg_limit > 0) {
        count = std::min<unsigned>(count, mmsg_limit);
        const int n = ::sendmmsg(fd, m, count, flags);
        mmsg_limit = 0;
        return n;
      }
      return ::sendmmsg(fd, m, count, flags);
    }

    static int poll(pollfd *p, nfds_t n, int timeout) {
      if (poll_fails) {
        errno = EINVAL;
        return -1;
      }
      return ::poll(p, n, timeout);
    }
  };

  constexpr platf::detail::datagram_calls recording {seam::sendmsg, seam::sendmmsg, seam::poll};

  class datagram_test: public testing::Test {
  protected:
    void SetUp() override {
      seam::calls.clear();
      seam::fail_sendmsg_from = -1;
      seam::sendmsg_error = EIO;
      seam::mmsg_limit = -1;
      seam::mmsg_error = EIO;
      seam::mmsg_calls = 0;
      seam::poll_fails = false;
      platf::detail::set_datagram_calls(&recording);
    }
    void TearDown() override { platf::detail::set_datagram_calls(nullptr); }

    udp_socket receiver {AF_INET, "127.0.0.1"};
    udp_socket sender {AF_INET};

    // A run of blocks: an 8-byte header naming the block, then a payload filled from its index.
    struct run {
      std::size_t count;
      std::size_t payload_size = 200;
      bytes headers;
      std::vector<bytes> storage;
      std::vector<platf::payload_buffer> buffers;

      // `split` blocks go into the first buffer, the rest into the second.
      run(std::size_t n, std::size_t split, std::size_t size = 200): count(n), payload_size(size) {
        for (std::size_t i = 0; i < n; ++i) {
          bytes h(8, 0);
          std::memcpy(h.data(), &i, sizeof(std::uint32_t));
          headers.insert(headers.end(), h.begin(), h.end());
        }
        storage.emplace_back();
        storage.emplace_back();
        for (std::size_t i = 0; i < n; ++i) {
          auto &target = storage[i < split ? 0 : 1];
          for (std::size_t k = 0; k < payload_size; ++k) target.push_back(static_cast<std::uint8_t>(i * 31 + k));
        }
        for (auto &s : storage) buffers.push_back({s.data(), s.size()});
      }

      bytes payload(std::size_t i) const {
        bytes p;
        for (std::size_t k = 0; k < payload_size; ++k) p.push_back(static_cast<std::uint8_t>(i * 31 + k));
        return p;
      }

      platf::datagram_batch_request request(int socket, std::uint16_t port, bool with_headers, std::uint64_t offset,
                                            std::uint64_t blocks) const {
        return {with_headers ? headers.data() : nullptr,
                with_headers ? 8u : 0u,
                buffers,
                payload_size,
                offset,
                blocks,
                socket,
                ip::make_address("127.0.0.1"),
                port,
                ip::make_address("127.0.0.1")};
      }
    };

    // Each block index seen, with its payload checked.
    static std::map<std::uint32_t, int> blocks_received(const std::vector<udp_socket::datagram> &datagrams, const run &r) {
      std::map<std::uint32_t, int> seen;
      for (const auto &d : datagrams) {
        EXPECT_EQ(d.data.size(), 8 + r.payload_size);
        std::uint32_t index;
        std::memcpy(&index, d.data.data(), sizeof(index));
        EXPECT_EQ(bytes(d.data.begin() + 8, d.data.end()), r.payload(index)) << index;
        ++seen[index];
      }
      return seen;
    }

    static void expect_each_once(const std::map<std::uint32_t, int> &seen, std::uint32_t first, std::uint32_t count) {
      EXPECT_EQ(seen.size(), count);
      for (std::uint32_t i = first; i < first + count; ++i) {
        const auto it = seen.find(i);
        ASSERT_NE(it, seen.end()) << "block " << i << " missing";
        EXPECT_EQ(it->second, 1) << "block " << i;
      }
    }
  };

  TEST_F(datagram_test, single_datagram_leaves_from_the_chosen_source) {
    const bytes header = {1, 2, 3}, payload = {9, 8, 7, 6};
    struct single_case {
      const char *source;
      bool with_header;
    };
    for (const auto &c : {single_case {"127.0.0.2", true}, single_case {"127.0.0.1", false}}) {
      const platf::datagram_request request {c.with_header ? header.data() : nullptr, c.with_header ? header.size() : 0,
                                             payload.data(), payload.size(), sender.fd, ip::make_address("127.0.0.1"),
                                             receiver.port(), ip::make_address(c.source)};
      ASSERT_TRUE(platf::send_datagram(request));
      const auto got = receiver.receive_all();
      ASSERT_EQ(got.size(), 1u);
      bytes expected = c.with_header ? header : bytes {};
      expected.insert(expected.end(), payload.begin(), payload.end());
      EXPECT_EQ(got[0].data, expected);
      EXPECT_EQ(got[0].from, c.source);
    }

    udp_socket receiver6(AF_INET6, "::1");
    udp_socket sender6(AF_INET6);
    ASSERT_TRUE(platf::send_datagram({nullptr, 0, payload.data(), payload.size(), sender6.fd, ip::make_address("::1"),
                                      receiver6.port(), ip::make_address("::1")}));
    ASSERT_EQ(receiver6.receive_all().size(), 1u);
  }

  TEST_F(datagram_test, single_datagram_waits_for_room_and_reports_other_errors) {
    const bytes payload = {1};
    const platf::datagram_request request {nullptr, 0, payload.data(), 1, sender.fd, ip::make_address("127.0.0.1"),
                                           receiver.port(), ip::make_address("127.0.0.1")};
    seam::fail_sendmsg_from = 0;
    seam::sendmsg_error = EPERM;
    log_capture log;
    EXPECT_FALSE(platf::send_datagram(request));
    EXPECT_TRUE(log.contains("Warning: sendmsg() failed: " + std::to_string(EPERM)));

    seam::sendmsg_error = EAGAIN;
    seam::poll_fails = true;
    EXPECT_FALSE(platf::send_datagram(request));
    EXPECT_TRUE(log.contains("Warning: poll() failed: "));
  }

  TEST_F(datagram_test, offload_sends_groups_of_43_and_every_block_arrives_once) {
    const run r(100, 50);
    const auto result = platf::send_datagram_batch(r.request(sender.fd, receiver.port(), true, 0, 100));
    EXPECT_TRUE(result);
    EXPECT_EQ(result.sent, 100u);
    ASSERT_EQ(seam::calls.size(), 3u);
    const std::size_t groups[] = {43, 43, 14};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(seam::calls[i].entries, 2 * groups[i]);
      EXPECT_EQ(seam::calls[i].bytes, groups[i] * 208);
      EXPECT_EQ(seam::calls[i].segment, 208);
    }
    EXPECT_EQ(seam::mmsg_calls, 0);
    expect_each_once(blocks_received(receiver.receive_all(), r), 0, 100);
  }

  TEST_F(datagram_test, a_single_block_has_no_segment_message_and_an_empty_batch_sends_nothing) {
    const run r(20, 20);
    EXPECT_TRUE(platf::send_datagram_batch(r.request(sender.fd, receiver.port(), true, 7, 1)));
    ASSERT_EQ(seam::calls.size(), 1u);
    EXPECT_EQ(seam::calls[0].segment, -1);
    expect_each_once(blocks_received(receiver.receive_all(), r), 7, 1);

    seam::calls.clear();
    const auto empty = platf::send_datagram_batch(r.request(sender.fd, receiver.port(), true, 0, 0));
    EXPECT_TRUE(empty);
    EXPECT_TRUE(seam::calls.empty());
    EXPECT_TRUE(receiver.receive_all().empty());
  }

  TEST_F(datagram_test, without_headers_a_group_spanning_two_buffers_takes_two_entries) {
    const run r(30, 10);
    EXPECT_TRUE(platf::send_datagram_batch(r.request(sender.fd, receiver.port(), false, 5, 20)));
    ASSERT_EQ(seam::calls.size(), 1u);
    EXPECT_EQ(seam::calls[0].entries, 2u);
    EXPECT_EQ(seam::calls[0].segment, 200);
    const auto got = receiver.receive_all();
    ASSERT_EQ(got.size(), 20u);
    std::map<bytes, int> seen;
    for (const auto &d : got) ++seen[d.data];
    for (std::size_t i = 5; i < 25; ++i) EXPECT_EQ(seen[r.payload(i)], 1) << i;
  }

  TEST_F(datagram_test, without_offload_the_whole_run_goes_through_sendmmsg_once) {
    const run r(100, 60);
    seam::fail_sendmsg_from = 0;
    log_capture log;
    const auto result = platf::send_datagram_batch(r.request(sender.fd, receiver.port(), true, 0, 100));
    EXPECT_TRUE(result);
    EXPECT_EQ(seam::calls.size(), 1u);
    EXPECT_GE(seam::mmsg_calls, 1);
    EXPECT_TRUE(log.contains("Verbose: sendmsg() failed: " + std::to_string(EIO)));
    expect_each_once(blocks_received(receiver.receive_all(), r), 0, 100);
  }

  TEST_F(datagram_test, a_batch_failing_part_way_reports_what_went_out_and_nothing_is_sent_twice) {
    const run r(100, 50);
    const auto finish_one_by_one = [&](const platf::batch_result &result) {
      for (std::uint64_t i = result.sent; i < result.requested; ++i) {
        ASSERT_TRUE(platf::send_datagram({r.headers.data() + 8 * i, 8, r.storage[i < 50 ? 0 : 1].data() + (i % 50) * 200,
                                          200, sender.fd, ip::make_address("127.0.0.1"), receiver.port(),
                                          ip::make_address("127.0.0.1")}));
      }
    };

    struct failure_case {
      const char *name;
      int fail_sendmsg_from;
      int mmsg_limit;
      int mmsg_error;
      bool poll_fails;
      std::uint64_t expected_sent;
    };
    const failure_case table[] = {
      {"second offload group fails", 1, -1, EIO, false, 43},
      {"sendmmsg fails after 30", 0, 30, EIO, false, 30},
      {"sendmmsg buffer full and poll fails", 0, 0, EAGAIN, true, 0},
    };
    for (const auto &c : table) {
      SetUp();
      seam::fail_sendmsg_from = c.fail_sendmsg_from;
      seam::mmsg_limit = c.mmsg_limit;
      seam::mmsg_error = c.mmsg_error;
      seam::poll_fails = c.poll_fails;
      const auto result = platf::send_datagram_batch(r.request(sender.fd, receiver.port(), true, 0, 100));
      EXPECT_FALSE(result) << c.name;
      EXPECT_EQ(result.sent, c.expected_sent) << c.name;
      EXPECT_EQ(result.requested, 100u);
      SetUp();
      finish_one_by_one(result);
      expect_each_once(blocks_received(receiver.receive_all(), r), 0, 100);
    }
  }

}  // namespace
