#include "platform/traffic_class.h"
#include "support/socket_option.h"
#include "support/log_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace {

  namespace ip = boost::asio::ip;

  struct socket_t {
    int fd;
    explicit socket_t(int family): fd(::socket(family, SOCK_DGRAM, 0)) {}
    ~socket_t() { ::close(fd); }
  };

  TEST(traffic_class, marks_by_peer_family_and_type) {
    struct mark_case {
      const char *name;
      int family;
      const char *peer;
      platf::traffic_type type;
      bool tagging;
      int tos, tclass, priority;
    };
    const mark_case table[] = {
      {"IPv4 video", AF_INET, "192.168.1.5", platf::traffic_type::video, true, 160, -1, 5},
      {"IPv4 audio", AF_INET, "192.168.1.5", platf::traffic_type::audio, true, 192, -1, 6},
      {"IPv6 video", AF_INET6, "2001:db8::1", platf::traffic_type::video, true, 0, 160, 5},
      {"mapped IPv4 on dual stack", AF_INET6, "::ffff:10.0.0.2", platf::traffic_type::audio, true, 192, 0, 6},
      {"tagging off", AF_INET6, "2001:db8::1", platf::traffic_type::audio, false, 0, 0, 6},
    };
    for (const auto &c : table) {
      socket_t s(c.family);
      auto guard = platf::apply_socket_traffic_class(s.fd, ip::make_address(c.peer), c.type, c.tagging);
      ASSERT_NE(guard, nullptr);
      EXPECT_EQ(socket_option(s.fd, IPPROTO_IP, IP_TOS), c.tos) << c.name;
      if (c.tclass >= 0) {
        EXPECT_EQ(socket_option(s.fd, IPPROTO_IPV6, IPV6_TCLASS), c.tclass) << c.name;
      }
      EXPECT_EQ(socket_option(s.fd, SOL_SOCKET, SO_PRIORITY), c.priority) << c.name;
    }
  }

  TEST(traffic_class, only_the_last_guard_restores_and_only_its_own_socket) {
    ASSERT_EQ(platf::qos_t::live_guards(), 0);
    socket_t video(AF_INET), audio(AF_INET), other_video(AF_INET);
    const auto peer = ip::make_address("10.1.2.3");
    auto first_video = platf::apply_socket_traffic_class(video.fd, peer, platf::traffic_type::video, true);
    auto first_audio = platf::apply_socket_traffic_class(audio.fd, peer, platf::traffic_type::audio, true);
    auto second_video = platf::apply_socket_traffic_class(other_video.fd, peer, platf::traffic_type::video, true);

    first_video.reset();  // the first session ends while another streams: nothing is restored
    first_audio.reset();
    EXPECT_EQ(socket_option(video.fd, IPPROTO_IP, IP_TOS), 160);
    EXPECT_EQ(socket_option(audio.fd, IPPROTO_IP, IP_TOS), 192);

    second_video.reset();  // the last guard restores its own socket to the defaults
    EXPECT_EQ(socket_option(other_video.fd, IPPROTO_IP, IP_TOS), 0);
    EXPECT_EQ(socket_option(other_video.fd, SOL_SOCKET, SO_PRIORITY), 0);
    EXPECT_EQ(socket_option(audio.fd, IPPROTO_IP, IP_TOS), 192);
    EXPECT_EQ(platf::qos_t::live_guards(), 0);
  }

  TEST(traffic_class, a_guard_outliving_its_socket_touches_no_other_socket) {
    struct closed_case {
      const char *name;
      bool number_reused;
    };
    for (const closed_case c : {closed_case {"number taken by another socket", true}, closed_case {"number left closed", false}}) {
      log_capture log;
      const int marked = ::socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(marked, 0);
      auto guard = platf::apply_socket_traffic_class(marked, ip::make_address("10.1.2.3"), platf::traffic_type::video, true);
      ::close(marked);
      if (c.number_reused) {
        // Another socket under the same number (the lowest free one is reused first).
        socket_t other(AF_INET);
        if (other.fd != marked) {
          ASSERT_EQ(::dup2(other.fd, marked), marked);
        }
        // The class first: setting it also sets the priority.
        const int tos = 0x20, priority = 3;
        setsockopt(marked, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
        setsockopt(marked, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority));
        guard.reset();
        EXPECT_EQ(socket_option(marked, SOL_SOCKET, SO_PRIORITY), 3) << c.name;
        EXPECT_EQ(socket_option(marked, IPPROTO_IP, IP_TOS), 0x20) << c.name;
        if (other.fd != marked) {
          ::close(marked);
        }
      }
      guard.reset();
      EXPECT_FALSE(log.contains("Failed to reset option")) << c.name << ": " << log.text();
      EXPECT_EQ(platf::qos_t::live_guards(), 0);
    }
  }

  TEST(traffic_class, failures_are_logged_and_still_give_a_guard) {
    log_capture log;
    auto guard = platf::apply_socket_traffic_class(-1, ip::make_address("10.0.0.1"), platf::traffic_type::video, true);
    ASSERT_NE(guard, nullptr);
    EXPECT_TRUE(log.contains("Error: Failed to set TOS/TCLASS: "));
    EXPECT_TRUE(log.contains("Error: Failed to set SO_PRIORITY: "));
    EXPECT_TRUE(static_cast<platf::qos_t *>(guard.get())->entries().empty());
    auto unknown = platf::apply_socket_traffic_class(-1, ip::make_address("10.0.0.1"), static_cast<platf::traffic_type>(7), true);
    EXPECT_TRUE(log.contains("Error: Unknown traffic type: 7"));
  }

  TEST(socket_address_text, keeps_the_port_as_stored) {
    sockaddr_in v4 {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(47998);
    inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
    const auto [port, text] = platf::endpoint_from_sockaddr(reinterpret_cast<sockaddr *>(&v4));
    std::uint16_t stored;
    const std::uint8_t wire_order[] = {0xBB, 0x7E};
    std::memcpy(&stored, wire_order, 2);
    EXPECT_EQ(port, stored);
    EXPECT_EQ(text, "192.168.1.20");

    sockaddr_in6 v6 {};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    EXPECT_EQ(platf::address_to_string(reinterpret_cast<sockaddr *>(&v6)), "fe80::1");

    sockaddr other {};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(platf::address_to_string(&other), "");
    EXPECT_EQ(platf::endpoint_from_sockaddr(&other), std::make_pair(std::uint16_t {0}, std::string {}));
  }

}  // namespace
