// The guest stream proxy over real loopback sockets: the guest listens on
// 127.0.0.2, clients reach the proxy from 127.0.0.1 and a stranger sends
// from 127.0.0.3.

#include "support/free_ports.h"
#include "support/log_capture.h"
#include "vm/guest_proxy.h"
#include "vm/guest_proxy_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>
#include <optional>
#include <string>

namespace {

  using vm::GuestProxyRegistry;
  using vm::GuestProxyTarget;

  constexpr const char *guest_host = "127.0.0.2";
  constexpr const char *client_host = "127.0.0.1";
  constexpr const char *stranger_host = "127.0.0.3";

  // Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
  // cannot close the same descriptor.
  struct Fd {
    int fd = -1;
    explicit Fd(int value = -1): fd(value) {}
    Fd(Fd &&other) noexcept: fd(other.fd) { other.fd = -1; }
    // Swapping hands the old descriptor to the right-hand side. With a temporary there, as in
    // `accepted = Fd {}`, it is closed at the end of that statement, which the tests use to hang
    // up at a chosen moment.
    Fd &operator=(Fd &&other) noexcept {
      std::swap(fd, other.fd);
      return *this;
    }
    ~Fd() {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  };

  // Expects a dotted IPv4 address, as no name is looked up. Port 0 lets the kernel choose when the
  // result is used for a bind.
  sockaddr_in address_of(const char *host, int port) {
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return address;
  }

  // A failed bind marks the test as failed but still returns the socket, so the caller runs on.
  // Stream sockets come back listening, datagram sockets just bound.
  Fd bound_socket(int type, const char *host, int port) {
    Fd socket {::socket(AF_INET, type, 0)};
    int one = 1;
    ::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    auto address = address_of(host, port);
    if (::bind(socket.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "bind " << host << ":" << port;
    }
    if (type == SOCK_STREAM) {
      ::listen(socket.fd, 8);
    }
    return socket;
  }

  // Also true for a hangup or an error, since poll reports those unasked. On a listening socket it
  // means that a connection is waiting to be accepted.
  bool readable(int fd, int timeout_ms) {
    pollfd entry {fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
  }

  // Tells three outcomes apart: nullopt for a timeout or error, an empty string for the peer's
  // close, and otherwise the data of one recv. On UDP that is one datagram, on TCP whatever has
  // arrived so far.
  std::optional<std::string> receive(int fd, int timeout_ms = 10000) {
    if (!readable(fd, timeout_ms)) {
      return std::nullopt;
    }
    std::string data(65536, '\0');
    auto got = ::recv(fd, data.data(), data.size(), 0);
    if (got < 0) {
      return std::nullopt;
    }
    data.resize(static_cast<std::size_t>(got));
    return data;
  }

  // EOF or a reset within the deadline.
  bool closed_by_peer(int fd, int timeout_ms) {
    // Data that arrives before the close is read and thrown away. Polling in 200 ms slices lets
    // the loop look at its deadline even when nothing happens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char byte[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readable(fd, 200)) {
        continue;
      }
      // MSG_DONTWAIT keeps a false wake-up from blocking past the deadline; the EAGAIN it gives
      // then does not count as a close.
      auto got = ::recv(fd, byte, sizeof(byte), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        return true;
      }
    }
    return false;
  }

  void send_to(int fd, const std::string &data, const char *host, int port) {
    auto address = address_of(host, port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  }

  // From `source` when given; a loopback connection otherwise comes from 127.0.0.1.
  Fd connect_to(const char *host, int port, const char *source = nullptr) {
    Fd socket {::socket(AF_INET, SOCK_STREAM, 0)};
    if (source) {
      auto local = address_of(source, 0);
      EXPECT_EQ(::bind(socket.fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
    }
    auto address = address_of(host, port);
    EXPECT_EQ(::connect(socket.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    return socket;
  }

  class GuestProxy: public ::testing::Test {
  protected:
    void SetUp() override {
      // One claimed run for the whole program: each test frees its ports.
      static const int claimed = test_support::free_port_run(18);
      // The 18 ports are two blocks of six for the proxy's VMs 0 and 1, then six for the guest. If
      // the run starts at 48100, the proxy has 48100 to 48111 and the guest 48112 to 48117.
      range_start_ = claimed;
      ASSERT_GT(range_start_, 0);
      // Guest ports behind the two VMs' host ports, in the guest's own order.
      const int guest = range_start_ + 12;
      target_.guest_ip = guest_host;
      target_.rtsp_port = guest;
      target_.video_port = guest + 1;
      // Control comes before audio here, while the proxy's own block has audio at offset 2 and
      // control at 3. A relay that merely carried the offset over would therefore reach the wrong
      // guest port.
      target_.control_port = guest + 2;
      target_.audio_port = guest + 3;
      target_.https_port = guest + 4;
      target_.http_port = guest + 5;
      // The end of the range is inclusive, so these are twelve ports.
      registry_.start(range_start_, range_start_ + 11);
    }

    void TearDown() override { registry_.shutdown(); }

    GuestProxyRegistry &registry_ = GuestProxyRegistry::instance();
    int range_start_ = 0;
    GuestProxyTarget target_;
  };

  TEST(GuestProxyPorts, EachVmGetsSixPortsInsideTheRange) {
    auto &registry = GuestProxyRegistry::instance();
    GuestProxyTarget target;
    target.guest_ip = "192.168.122.50";
    // A VM's block starts at start + 6 * vm, and its HTTPS port is the fifth in it. VM 15 gets
    // 48190 to 48195 and so 48194; VM 16 would need 48196 to 48201, which runs past 48199. A range
    // of exactly six ports holds VM 0 alone.
    struct Case {
      int start, end, vm, https_port;
    } cases[] = {
      {48100, 48199, 0, 48104},
      {48100, 48199, 15, 48194},
      {48100, 48199, 16, -1},
      {48100, 48199, -1, -1},
      {48100, 48105, 0, 48104},
      {48100, 48105, 1, -1},
    };
    for (const auto &c : cases) {
      registry.start(c.start, c.end);
      // An idle session binds nothing, so the figures are safe to ask for.
      const auto id = registry.ensure_idle_session(c.vm, target);
      // A refused session has id -1, and asking for the port of that id gives -1 too, so one check
      // covers both kinds of case.
      EXPECT_EQ(registry.proxy_https_port(id), c.https_port) << c.start << ".." << c.end << " VM " << c.vm;
      if (id >= 0) {
        EXPECT_EQ(registry.proxy_http_port(id), c.https_port + 1);
        EXPECT_EQ(registry.running_session_for_vm(c.vm), -1);
      }
      registry.shutdown();
    }
  }

  TEST(GuestProxyPorts, RefusesBadTargetsAndRanges) {
    auto &registry = GuestProxyRegistry::instance();
    registry.start(48100, 48199);
    GuestProxyTarget good;
    good.guest_ip = "192.168.122.50";
    // Returns a copy of `good` with one change, so each entry below has a single reason to be
    // refused.
    auto with = [&](auto change) {
      auto target = good;
      change(target);
      return target;
    };
    // The last address is 14 characters, a NUL and an `x`, 16 bytes in all. Read as a C string it
    // would pass for the good address, so the check has to look at the whole string.
    const GuestProxyTarget bad[] = {
      with([](auto &t) { t.video_port = 0; }),
      with([](auto &t) { t.https_port = 65536; }),
      with([](auto &t) { t.guest_ip = "::1"; }),
      with([](auto &t) { t.guest_ip = "guest.example"; }),
      with([](auto &t) { t.guest_ip = std::string("192.168.122.50\0x", 16); }),
    };
    for (const auto &target : bad) {
      EXPECT_EQ(registry.ensure_running_session(0, target), -1) << target.guest_ip;
    }
    EXPECT_TRUE(registry.running_sessions().empty());

    // Ranges outside the ports or backwards leave the registry as it was.
    const auto kept = registry.ensure_idle_session(0, good);
    registry.start(0, 100);
    registry.start(50000, 40000);
    registry.start(60000, 65536);
    // 48104 is the fifth port of the first range. Getting it back shows that the three refused
    // starts dropped neither the session nor the range.
    EXPECT_EQ(registry.proxy_https_port(kept), 48104);
    registry.shutdown();
    // After a shutdown there is no range to take ports from, so even a good target is refused
    // until the next start.
    EXPECT_EQ(registry.ensure_idle_session(0, good), -1);
  }

  TEST_F(GuestProxy, ReusesSessionsForTheSameTargetAndReplacesOthers) {
    const auto first = registry_.ensure_running_session(0, target_);
    ASSERT_GT(first, 0);
    // The registry hands out a weak pointer. Locking it keeps the flag readable after the session
    // is replaced, which the check for `true` further down depends on.
    auto flag = registry_.session_stop_flag(first).lock();
    ASSERT_TRUE(flag);

    // The token is not part of what makes a target the same: the id stays and the relay is not
    // interrupted.
    auto new_token = target_;
    new_token.token = "another";
    EXPECT_EQ(registry_.ensure_running_session(0, new_token), first);
    EXPECT_FALSE(flag->load()) << "a reused session keeps its relay";

    // Another guest address does make a different target. The new session takes over the same host
    // ports, so the old relay must have let go of them before the new one binds.
    auto moved = target_;
    moved.guest_ip = "127.0.0.4";
    const auto second = registry_.ensure_running_session(0, moved);
    EXPECT_GT(second, first);
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(registry_.proxy_https_port(first), -1);
    EXPECT_EQ(registry_.proxy_https_port(second), range_start_ + 4);
    EXPECT_EQ(registry_.local_rtsp_url(second), "rtsp://127.0.0.1:" + std::to_string(range_start_));

    // Pause keeps the ports reserved; a restart hands out a fresh flag.
    auto running = registry_.session_stop_flag(second).lock();
    EXPECT_TRUE(registry_.pause_session(second));
    EXPECT_TRUE(running->load());
    EXPECT_EQ(registry_.running_session_for_vm(0), -1);
    EXPECT_EQ(registry_.proxy_https_port(second), range_start_ + 4);
    // `running` still holds the old flag, so it cannot have expired by being destroyed. A paused
    // session hands out an empty pointer instead.
    EXPECT_TRUE(registry_.session_stop_flag(second).expired());
    EXPECT_TRUE(registry_.ensure_session_started(second));
    EXPECT_EQ(registry_.running_session_for_vm(0), second);
    EXPECT_FALSE(registry_.session_stop_flag(second).lock()->load());

    // Sessions belong to a VM, not to a target: the same target under VM 1 gets a session and a
    // port block of its own.
    const auto other = registry_.ensure_running_session(1, target_);
    ASSERT_GT(other, second);
    EXPECT_EQ(registry_.running_sessions().size(), 2u);
    // The same range again leaves running sessions alone.
    registry_.start(range_start_, range_start_ + 11);
    EXPECT_EQ(registry_.running_sessions().size(), 2u);
    EXPECT_TRUE(registry_.stop_vm_sessions(1));
    // False means that there was nothing left to stop.
    EXPECT_FALSE(registry_.stop_vm_sessions(1));
    EXPECT_TRUE(registry_.stop_session(second));
    EXPECT_TRUE(registry_.running_sessions().empty());

    registry_.shutdown();
    EXPECT_EQ(registry_.ensure_running_session(0, target_), -1);
    registry_.start(range_start_, range_start_ + 11);
    EXPECT_GT(registry_.ensure_running_session(0, target_), 0);
  }

  TEST_F(GuestProxy, APortInUseFailsTheStartAndClosesTheOthers) {
    Fd blocker = bound_socket(SOCK_DGRAM, "0.0.0.0", range_start_ + 2);
    log_capture log;
    EXPECT_EQ(registry_.ensure_running_session(0, target_), -1);
    EXPECT_NE(log.text().find("Error: Failed to start VM proxy session "), std::string::npos);
    EXPECT_NE(log.text().find(": bind/listen failed"), std::string::npos);
    // The RTSP and video ports come before the blocked one in the block. Both must be free after
    // the failure, or a later start would trip over leftovers of this one.
    EXPECT_TRUE(test_support::port_free(SOCK_STREAM, static_cast<std::uint16_t>(range_start_)));
    EXPECT_TRUE(test_support::port_free(SOCK_DGRAM, static_cast<std::uint16_t>(range_start_ + 1)));
    EXPECT_EQ(registry_.running_session_for_vm(0), -1);
  }

  TEST_F(GuestProxy, RewritesTheSessionUrlOfItsGuestOnly) {
    target_.guest_ip = "192.168.122.50";
    target_.rtsp_port = 48010;
    // An idle session is enough, because rewriting needs just the target and the port block.
    // Nothing has to listen at the guest's address.
    const auto id = registry_.ensure_idle_session(0, target_);
    const auto base = std::to_string(range_start_);
    // Address and port must both match the target before the URL is changed; the result is plain
    // `rtsp` even for an `rtspenc` input. Anything else comes back as it was, and so does a URL
    // given with an unknown session id.
    struct Case {
      std::string in, out;
    } cases[] = {
      {"rtspenc://192.168.122.50:48010", "rtsp://0.0.0.0:" + base},
      {"rtsp://192.168.122.50:48010", "rtsp://0.0.0.0:" + base},
      {"rtsp://192.168.122.51:48010", "rtsp://192.168.122.51:48010"},
      {"rtsp://192.168.122.50:48011", "rtsp://192.168.122.50:48011"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(registry_.rewrite_session_url(id, c.in), c.out);
    }
    EXPECT_EQ(registry_.rewrite_session_url(id + 100, cases[0].in), cases[0].in);
  }

  TEST(GuestProxyRewrite, RewritesWholeAnnouncedPortsOnce) {
    GuestProxyTarget target;  // video 47998, audio 48000, control 47999
    // With base 48100, video becomes 48101, audio 48102 and control 48103. Only a number right
    // after `server_port=` or `client_port=` counts, so the second half of `47998-47999` and a
    // bare `port=` stay.
    struct Case {
      std::string in, out;
    } cases[] = {
      {"server_port=47998", "server_port=48101"},
      {"server_port=48000;x", "server_port=48102;x"},
      {"client_port=47999", "client_port=48103"},
      {"server_port=47998-47999", "server_port=48101-47999"},
      // Whole numbers only.
      {"server_port=479981", "server_port=479981"},
      {"server_port=4799", "server_port=4799"},
      // A port we wrote is not taken for a later guest port.
      {"server_port=47998 server_port=48000", "server_port=48101 server_port=48102"},
      {"x server_port=47998\r\nclient_port=48000\r\n", "x server_port=48101\r\nclient_port=48102\r\n"},
      {"port=47998 server_port=", "port=47998 server_port="},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(vm::proxy_detail::rewrite_rtsp_ports(c.in, target, 48100), c.out) << c.in;
    }
    // The base of 47997 makes video 47998 into 47998 and audio into 47999,
    // which equals the control port: it must stay as written.
    EXPECT_EQ(vm::proxy_detail::rewrite_rtsp_ports("server_port=48000", target, 47997), "server_port=47999");
    EXPECT_EQ(vm::proxy_detail::rewrite_rtsp_ports("server_port=47998", target, 47997), "server_port=47998");
  }

  TEST_F(GuestProxy, RelaysRtspRewritingOnlyTheGuestsReplies) {
    Fd guest = bound_socket(SOCK_STREAM, guest_host, target_.rtsp_port);
    const auto session = registry_.ensure_running_session(0, target_);
    ASSERT_GT(session, 0);
    // The client has to be admitted before it connects, as the RTSP port turns away connections
    // made before a launch.
    ASSERT_TRUE(registry_.start_session_for_client(session, client_host));
    Fd client = connect_to(client_host, range_start_);
    Fd accepted {::accept(guest.fd, nullptr, nullptr)};
    ASSERT_GE(accepted.fd, 0);

    const auto video = std::to_string(target_.video_port);
    // Carries the guest's video port in a form that would be rewritten in a reply. Arriving
    // unchanged shows that this direction is left alone.
    const std::string request = "SETUP x RTSP/1.0\r\nTransport: client_port=" + video + "\r\n\r\n";
    ::send(client.fd, request.data(), request.size(), 0);
    EXPECT_EQ(receive(accepted.fd), request);

    const std::string reply = "RTSP/1.0 200 OK\r\nTransport: server_port=" + video + "\r\n\r\n";
    ::send(accepted.fd, reply.data(), reply.size(), 0);
    // Closing at once makes the relay see the reply and the end of the stream together. It must
    // deliver the rewritten reply first and pass on the close after it.
    accepted = Fd {};  // the guest closes right after its reply
    EXPECT_EQ(receive(client.fd),
              "RTSP/1.0 200 OK\r\nTransport: server_port=" + std::to_string(range_start_ + 1) + "\r\n\r\n");
    EXPECT_EQ(receive(client.fd), "") << "the guest's close follows its reply";
  }

  TEST_F(GuestProxy, ClosesClientsWhoseGuestRefuses) {
    // Nothing listens on the guest's HTTP port, so the relay's own connect is refused. The
    // client's connect still succeeds, because the proxy accepts it first, and the refusal shows
    // up as a close. No launch is needed on this port.
    ASSERT_GT(registry_.ensure_running_session(0, target_), 0);
    Fd client = connect_to(client_host, range_start_ + 5);
    EXPECT_EQ(receive(client.fd), "");
  }

  TEST_F(GuestProxy, OnlyTheLaunchingClientReachesTheStream) {
    Fd rtsp_guest = bound_socket(SOCK_STREAM, guest_host, target_.rtsp_port);
    Fd guest = bound_socket(SOCK_DGRAM, guest_host, target_.audio_port);
    Fd guest_other_port = bound_socket(SOCK_DGRAM, guest_host, 0);
    Fd client = bound_socket(SOCK_DGRAM, client_host, 0);
    Fd client_moved = bound_socket(SOCK_DGRAM, client_host, 0);
    Fd stranger = bound_socket(SOCK_DGRAM, stranger_host, 0);
    const auto session = registry_.ensure_running_session(0, target_);
    ASSERT_GT(session, 0);
    // The host's audio port is at offset 2, though the guest's is the fourth of its six.
    const int audio = range_start_ + 2;

    // Running for a registered guest, but nobody has launched: nothing passes.
    send_to(guest.fd, "early", client_host, audio);
    send_to(client.fd, "before the launch", client_host, audio);
    // A wait for something that must not come takes its full time, so these are kept to 300 ms.
    EXPECT_EQ(receive(guest.fd, 300), std::nullopt);
    EXPECT_EQ(receive(client.fd, 300), std::nullopt);
    Fd early_rtsp = connect_to(client_host, range_start_);
    EXPECT_TRUE(closed_by_peer(early_rtsp.fd, 30000));
    EXPECT_FALSE(readable(rtsp_guest.fd, 300)) << "the guest never sees it";

    // Not an IPv4 address, a host name, and an unknown session: none of them may admit anybody.
    // The valid launch follows on the same session.
    EXPECT_FALSE(registry_.start_session_for_client(session, "::1"));
    EXPECT_FALSE(registry_.start_session_for_client(session, "client.example"));
    EXPECT_FALSE(registry_.start_session_for_client(session + 100, client_host));
    ASSERT_TRUE(registry_.start_session_for_client(session, client_host));
    Fd rtsp = connect_to(client_host, range_start_);
    ASSERT_TRUE(readable(rtsp_guest.fd, 30000));
    Fd accepted {::accept(rtsp_guest.fd, nullptr, nullptr)};
    send_to(client.fd, "hello", client_host, audio);
    EXPECT_EQ(receive(guest.fd), "hello");
    send_to(guest.fd, "to p", client_host, audio);
    EXPECT_EQ(receive(client.fd), "to p");
    // The guest is recognised by its address alone, so a datagram from another of its ports still
    // reaches the client.
    send_to(guest_other_port.fd, "other guest port", client_host, audio);
    EXPECT_EQ(receive(client.fd), "other guest port");
    // Same client address, new port: the relay follows the latest port it heard from. That is why
    // "to q" below is expected at `client_moved` and not at `client`.
    send_to(client_moved.fd, "moved", client_host, audio);
    EXPECT_EQ(receive(guest.fd), "moved");

    // A stranger who connects to the RTSP port and then sends takes nothing over.
    Fd stranger_rtsp = connect_to(client_host, range_start_, stranger_host);
    EXPECT_TRUE(closed_by_peer(stranger_rtsp.fd, 30000));
    EXPECT_FALSE(readable(rtsp_guest.fd, 300)) << "the guest never sees the stranger's connection";
    send_to(stranger.fd, "take over", client_host, audio);
    send_to(guest.fd, "to q", client_host, audio);
    EXPECT_EQ(receive(client_moved.fd), "to q");
    EXPECT_EQ(receive(guest.fd, 300), std::nullopt) << "the stranger's datagram is dropped";
    EXPECT_EQ(receive(stranger.fd, 300), std::nullopt);

    // The binding outlives a restart of the relay.
    EXPECT_TRUE(registry_.pause_session(session));
    EXPECT_TRUE(registry_.ensure_session_started(session));
    // Sent without a new launch and from the client's first socket, so the admitted address was
    // kept and the port is learned afresh from this datagram.
    send_to(client.fd, "after the restart", client_host, audio);
    EXPECT_EQ(receive(guest.fd), "after the restart");

    // A launch by another client moves the stream: the old client's port is stale.
    ASSERT_TRUE(registry_.start_session_for_client(session, stranger_host));
    // The launch admits an address, but the port is known only once that client has sent
    // something. Until then the guest's datagrams have nowhere to go, and they must not fall back
    // to the old client.
    send_to(guest.fd, "for nobody yet", client_host, audio);
    EXPECT_EQ(receive(client.fd, 300), std::nullopt);
    send_to(client.fd, "old client", client_host, audio);
    EXPECT_EQ(receive(guest.fd, 300), std::nullopt);
    send_to(stranger.fd, "new client", client_host, audio);
    EXPECT_EQ(receive(guest.fd), "new client");
    send_to(guest.fd, "to the new client", client_host, audio);
    EXPECT_EQ(receive(stranger.fd), "to the new client");
  }

  // The relay's limits on a connection: a guest that never completes the
  // handshake, a client that stops reading, and the 257th connection at once.
  // Deadlines here are generous; none of the checks measures time. Clients
  // that are to stay send a first byte, or the relay would close them as silent.
  class GuestProxyLimits: public GuestProxy {
  protected:
    void SetUp() override {
      GuestProxy::SetUp();
      rlimit files {};
      ::getrlimit(RLIMIT_NOFILE, &files);
      // Raises the soft limit towards 4096 but not past the hard one, and does not lower a higher
      // value. The relay runs in this process, so a connection costs four descriptors, two in the
      // test and two in the relay: 256 of them need 1024, a common default limit, before anything
      // else is counted.
      files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
      ::setrlimit(RLIMIT_NOFILE, &files);
    }

    int pairing_port() const { return range_start_ + 4; }
  };

  TEST_F(GuestProxyLimits, AGuestThatNeverAnswersTheHandshakeIsGivenUp) {
    // Backlog 0 holds one connection; the relay's SYN finds the queue full
    // and is never answered while the filler waits unaccepted.
    Fd guest {::socket(AF_INET, SOCK_STREAM, 0)};
    int one = 1;
    ::setsockopt(guest.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    auto address = address_of(guest_host, target_.https_port);
    ASSERT_EQ(::bind(guest.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    // Done by hand because `bound_socket` listens with a backlog of 8, which would let the relay's
    // connect through. The filler must connect before the client does and stay open to the end of
    // the test.
    ASSERT_EQ(::listen(guest.fd, 0), 0);
    Fd filler = connect_to(guest_host, target_.https_port);
    ASSERT_GT(registry_.ensure_running_session(0, target_), 0);

    Fd client = connect_to(client_host, pairing_port());
    EXPECT_FALSE(readable(client.fd, 500)) << "still waiting for the guest";
    EXPECT_TRUE(closed_by_peer(client.fd, 120000)) << "the relay gives up the connect";
  }

  TEST_F(GuestProxyLimits, AClientThatStopsReadingIsDropped) {
    Fd guest = bound_socket(SOCK_STREAM, guest_host, target_.https_port);
    ASSERT_GT(registry_.ensure_running_session(0, target_), 0);
    Fd client {::socket(AF_INET, SOCK_STREAM, 0)};
    // Set before the connect so that the small receive window holds from the handshake on and the
    // path fills up sooner.
    int small = 4096;
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    auto address = address_of(client_host, pairing_port());
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::send(client.fd, "x", 1, 0);
    Fd accepted {::accept(guest.fd, nullptr, nullptr)};
    ASSERT_GE(accepted.fd, 0);

    // The guest writes until everything between it and the client is full.
    const std::string block(65536, 'v');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
      pollfd entry {accepted.fd, POLLOUT | POLLIN, 0};
      ::poll(&entry, 1, 200);
      // Errors and hangups are looked at first, as they settle the question. Input comes next: the
      // client's "x" is waiting there and reads as 1 byte, which is no close, while 0 or an error
      // is. Writing is left for last.
      if (entry.revents & (POLLERR | POLLHUP)) {
        dropped = true;
      } else if (entry.revents & POLLIN) {
        char byte;
        dropped = ::recv(accepted.fd, &byte, 1, MSG_DONTWAIT) <= 0;
      } else if (entry.revents & POLLOUT) {
        // EAGAIN just means that the path is full for now. MSG_NOSIGNAL turns a write to a closed
        // connection into an error; otherwise SIGPIPE would end the whole test program.
        dropped = ::send(accepted.fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN;
      }
    }
    EXPECT_TRUE(dropped) << "the relay closes a connection whose client does not take its data";
  }

  TEST_F(GuestProxyLimits, The257thConnectionIsClosedAtOnce) {
    Fd guest {::socket(AF_INET, SOCK_STREAM, 0)};
    int one = 1;
    ::setsockopt(guest.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    auto address = address_of(guest_host, target_.https_port);
    ASSERT_EQ(::bind(guest.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(guest.fd, 512), 0);
    ASSERT_GT(registry_.ensure_running_session(0, target_), 0);

    // Eight addresses of 32 connections each, the share of one address.
    std::vector<Fd> clients;
    std::vector<Fd> relayed;
    for (int i = 0; i < 256; ++i) {
      const auto source = "127.0.9." + std::to_string(1 + i / 32);
      clients.push_back(connect_to(client_host, pairing_port(), source.c_str()));
      ::send(clients.back().fd, "x", 1, 0);
      ASSERT_TRUE(readable(guest.fd, 30000)) << "connection " << i;
      // Accepting before the next connect keeps both vectors in step, so `relayed.front()` is the
      // guest's end of `clients.front()`.
      relayed.emplace_back(::accept(guest.fd, nullptr, nullptr));
    }
    // Comes from an address with no connections yet, so its own share is not used up and the
    // refusal must be due to the total.
    Fd extra = connect_to(client_host, pairing_port(), stranger_host);
    EXPECT_TRUE(closed_by_peer(extra.fd, 30000));
    EXPECT_FALSE(readable(guest.fd, 300)) << "the guest never sees the 257th";

    // A connection that ends makes room again.
    clients.front() = Fd {};
    // Waiting for the guest's end to close shows that the relay has noticed the departure before
    // the next client tries for the free place.
    EXPECT_TRUE(closed_by_peer(relayed.front().fd, 30000));
    Fd again = connect_to(client_host, pairing_port(), stranger_host);
    EXPECT_TRUE(readable(guest.fd, 30000));
    Fd accepted {::accept(guest.fd, nullptr, nullptr)};
    ::send(again.fd, "hi", 2, 0);
    EXPECT_EQ(receive(accepted.fd), "hi");
  }

}  // namespace
