/*
 * Runs host supervision through begin, reporting, loss of the channel and end, with the test
 * playing the supervisor on the other end of a socket pair. Without a channel, begin succeeds
 * alone and the state stays local; with one, it succeeds only after the start command arrives, and
 * later reports go out as JSON messages. Configuration, the environment variable and the
 * supervision state are process-wide, so cases that begin repeatedly must end or fail the previous
 * attempt first.
 */
#include "supervision_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

  TEST_F(HostSupervision, RawPortTextMustNameTheBasePort) {
    const int base = config::host.port;
    // A 16-bit port needs at most 7 characters here: "0x", four digits and the terminator.
    char lower_hex[16], upper_hex[16];
    std::snprintf(lower_hex, sizeof(lower_hex), "0x%x", base);
    std::snprintf(upper_hex, sizeof(upper_hex), "0x%X", base);
    // Adding 65536 gives a number whose low 16 bits equal the base port, so a parser that
    // truncates would wrongly accept it. Quotes and a trailing space are tolerated, other trailing
    // characters are not.
    const std::pair<std::string, bool> cases[] {
      {std::to_string(base), true},
      {"\"" + std::to_string(base) + "\"", true},
      {lower_hex, true},
      {upper_hex, true},
      {std::to_string(base) + " ", true},
      {std::to_string(base + 65536), false},
      {std::to_string(base) + "x", false},
      {"0x", false},
      {"0" + std::to_string(base + 1), false},
      {"", false},
    };
    for (auto &[text, accepted] : cases) {
      config::raw_config_map = {{"port", text}};
      log_capture log;
      EXPECT_EQ(host_supervision::begin(), accepted) << '"' << text << '"';
      EXPECT_EQ(log.contains("Fatal: Invalid base port configuration; refusing a default or truncated port"), !accepted)
        << text;
      // Lets the next case begin anew. It also runs after a refused begin, so ending with nothing
      // started has to be allowed.
      host_supervision::end_supervision();
    }
  }

  TEST_F(HostSupervision, PortsAndFamilyMustLeaveRoomForEveryListener) {
    // The listeners reach from base - 5 to base + 21. Base 5 would need port 0, and 65515 + 21 is
    // 65536, one above the highest port. The last case has a usable port and fails on the family
    // alone.
    for (auto [port, family] : {std::pair {5, "ipv4"}, std::pair {65515, "ipv4"}, std::pair {int(config::host.port), "ipv6"}}) {
      config::host.port = static_cast<std::uint16_t>(port);
      config::host.address_family = family;
      log_capture log;
      EXPECT_FALSE(host_supervision::begin()) << port << " " << family;
      EXPECT_TRUE(log.contains("Fatal: Invalid core listener port family or address family"));
    }
  }

  TEST_F(HostSupervision, UnsupervisedKeepsLocalStateAndSendsNothing) {
    ASSERT_TRUE(host_supervision::begin());
    EXPECT_FALSE(host_supervision::is_supervised());
    host_supervision::report_application_ready(true);
    EXPECT_TRUE(host_supervision::is_application_ready());
    host_supervision::report_intent("stop");
    // Without a supervisor a reported intent does not change the exit code.
    EXPECT_EQ(host_supervision::supervision_exit_code(0), 0);

    const int base = config::host.port;
    // Readiness needs four listeners: base - 5, base, base + 1 and base + 21. These three are not
    // enough, and base + 2 must not stand in for the fourth.
    for (int port : {base - 5, base, base + 1}) {
      host_supervision::mark_listener_listening(port);
    }
    host_supervision::mark_listener_listening(base + 2);  // no core listener
    EXPECT_FALSE(host_supervision::core_ready());
    host_supervision::mark_listener_listening(base + 21);
    EXPECT_TRUE(host_supervision::core_ready());
    EXPECT_TRUE(host_supervision::wait_for_core_listeners());

    // One failed listener takes readiness back and turns exit code 0 into 1, but a code that
    // already reports an error, such as 7, passes through.
    host_supervision::report_listener_failed(base + 1, "gone");
    EXPECT_FALSE(host_supervision::core_ready());
    EXPECT_EQ(host_supervision::supervision_exit_code(0), 1);
    EXPECT_EQ(host_supervision::supervision_exit_code(7), 7);

    shutdown_->set(true);
    EXPECT_TRUE(host_supervision::shutdown_requested());
  }

  TEST_F(HostSupervision, SingletonKeepsASecondHostOffTheBasePort) {
    // What another host on the same base port holds.
    int other = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    auto name = "quillmere-host-core:" + std::to_string(config::host.port);
    // The leading zero byte puts the name in Linux's abstract namespace, so no file is created and
    // the name is free again once the socket closes.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length covers just the bytes used. In an abstract name trailing zeros count, so passing
    // the whole structure would bind a different name and cause no clash.
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&address), offsetof(sockaddr_un, sun_path) + 1 + name.size()), 0);

    log_capture log;
    EXPECT_FALSE(host_supervision::begin());
    EXPECT_TRUE(log.contains("Fatal: Cannot acquire host singleton for base port " + std::to_string(config::host.port) +
                             ": Address already in use"));
    ::close(other);
    EXPECT_TRUE(host_supervision::begin());
  }

  TEST_F(HostSupervision, ChannelMustBeAConnectedUnixSeqpacketSocket) {
    // These descriptors each miss one or more conditions: the TCP socket has the wrong family, the
    // datagram pair the wrong type, and the last socket has the right type but no peer.
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int datagram_pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagram_pair), 0);
    int unconnected = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    for (auto value : {std::string {}, std::string {"-3"}, std::string {"4x"}, std::to_string(tcp),
                       std::to_string(datagram_pair[0]), std::to_string(unconnected)}) {
      ::setenv("QUILLMERE_SUPERVISOR_FD", value.c_str(), 1);
      log_capture log;
      EXPECT_FALSE(host_supervision::begin()) << value;
      EXPECT_TRUE(log.contains("Fatal: QUILLMERE_SUPERVISOR_FD must be a connected Unix SOCK_SEQPACKET socket")) << value;
    }
    for (int fd : {tcp, datagram_pair[0], datagram_pair[1], unconnected}) {
      ::close(fd);
    }
  }

  TEST_F(HostSupervision, AnythingButTheStartCommandFailsTheBegin) {
    // Only a well-formed object with another command gets the first message. An array, broken
    // JSON, JSON with a comment and a message one byte over the limit all count as invalid.
    const std::pair<std::string, const char *> answers[] {
      {R"({"command":"stop"})", "Error: Expected supervisor start command"},
      {R"(["start"])", "Error: Invalid or closed supervisor channel before start"},
      {"{not json", "Error: Invalid or closed supervisor channel before start"},
      {R"({"command":"start", /* comment */ "x":1})", "Error: Invalid or closed supervisor channel before start"},
      {std::string(host_supervision::max_message_size + 1, ' '), "Error: Invalid or closed supervisor channel before start"},
    };
    for (auto &[answer, message] : answers) {
      make_channel();
      log_capture log;
      EXPECT_FALSE(begin_answering(answer)) << answer.substr(0, 40);
      EXPECT_TRUE(log.contains(message)) << answer.substr(0, 40) << "\n" << log.text();
      ::close(own_end_);
      own_end_ = -1;
      host_end_ = -1;  // closed by the failed begin
    }
  }

  TEST_F(HostSupervision, HangUpBeforeStartFailsTheBegin) {
    make_channel();
    std::thread supervisor {[&] {
      // Waiting for the host's first message makes the hang-up fall while begin awaits its
      // command, not before it has started.
      receive();
      ::shutdown(own_end_, SHUT_RDWR);
    }};
    log_capture log;
    EXPECT_FALSE(host_supervision::begin());
    supervisor.join();
    EXPECT_TRUE(log.contains("Error: Supervisor disconnected before start")) << log.text();
    host_end_ = -1;
  }

  TEST_F(HostSupervision, SupervisedMessagesAreCompactSortedAndCut) {
    ASSERT_TRUE(begin_supervised());
    EXPECT_TRUE(host_supervision::is_supervised());

    host_supervision::report_application_ready(false);
    EXPECT_EQ(receive(), R"({"event":"application_ready","ready":false})");

    host_supervision::report_intent("stop");
    // Exact text can be compared because nlohmann::json keeps object keys sorted, which puts
    // "action" before "event".
    EXPECT_EQ(receive(), R"({"action":"stop","event":"intent"})");
    host_supervision::report_intent("restart");
    // With a supervisor and a reported intent, the passed 1 is replaced by 90.
    EXPECT_EQ(host_supervision::supervision_exit_code(1), 90);

    // The 5001 bytes are cut to 2048, which also drops the invalid byte at the end.
    host_supervision::report_listener_failed(config::host.port + 21, std::string(5000, 'e') + "\xff");
    auto failed = receive();
    ASSERT_TRUE(failed);
    auto message = json::parse(*failed);
    EXPECT_EQ(message["event"], "listener_failed");
    EXPECT_EQ(message["port"], config::host.port + 21);
    EXPECT_EQ(message["error"], std::string(2048, 'e'));
    // The second intent sent nothing: the failure report came right after the first.

    EXPECT_FALSE(host_supervision::send_supervisor_message({{"event", "x"}, {"pad", std::string(20000, 'p')}}, 100));
    // The oversized message is refused as a whole; a shortened JSON text could not be parsed by
    // the receiver.
    EXPECT_EQ(receive(50ms), std::nullopt);

    // Invalid UTF-8 is replaced, never refused.
    EXPECT_TRUE(host_supervision::send_supervisor_message({{"event", "x"}, {"text", "a\xff"}}, 100));
    // The bytes EF BF BD are U+FFFD, the Unicode replacement character, standing in for the
    // invalid FF.
    EXPECT_EQ(receive(), "{\"event\":\"x\",\"text\":\"a\xEF\xBF\xBD\"}");
  }

  TEST_F(HostSupervision, LostChannelRaisesShutdown) {
    ASSERT_TRUE(begin_supervised());
    log_capture log;
    ::close(own_end_);
    own_end_ = -1;
    // The host notices the loss in the background, so the test polls instead of looking once.
    EXPECT_TRUE(test_support::eventually([&] { return shutdown_->peek(); }));
    EXPECT_TRUE(host_supervision::shutdown_requested());
    EXPECT_FALSE(host_supervision::send_supervisor_message({{"event", "x"}}, 100));
    // Logged before the shutdown is raised.
    EXPECT_TRUE(log.contains("Error: Supervisor channel lost; shutting down managed host"));
    // Ending supervision within the grace time stops the watchdog before it ends the process.
    host_supervision::end_supervision();
  }

  TEST_F(HostSupervision, DatagramAfterTheStartCommandCountsAsLoss) {
    ASSERT_TRUE(begin_supervised());
    // Even a second valid start command ends supervision, as the host expects no further messages
    // after the first.
    send(R"({"command":"start"})");
    EXPECT_TRUE(test_support::eventually([&] { return shutdown_->peek(); }));
    host_supervision::end_supervision();
  }

}  // namespace
