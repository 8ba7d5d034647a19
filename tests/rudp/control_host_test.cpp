// The control stream's host as the foundation's network helpers create it.
#include "foundation/rudp_host.h"
#include "support/socket_option.h"
#include "rudp/rudp.h"
#include "wire_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

  // A dual-stack UDP socket holding some free port.
  struct held_port {
    // IPv6 socket that also takes IPv4 traffic once IPV6_V6ONLY is off, so it blocks its port for
    // both families.
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    std::uint16_t port = 0;

    held_port() {
      int off = 0;
      // Has to come before bind, as the option cannot be changed on a bound socket.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      sockaddr_in6 a {};
      a.sin6_family = AF_INET6;
      // The zeroed address means any interface and port 0, so the system picks a free port;
      // getsockname then tells which.
      bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      socklen_t length = sizeof(a);
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
      port = ntohs(a.sin6_port);
    }
    ~held_port() { ::close(fd); }
  };

  TEST(control_host, is_empty_while_another_socket_holds_the_port_and_marked_once_free) {
    std::uint16_t port;
    {
      // Scoped so that the destructor closes the socket, and so frees the port, before the loop
      // below asks for the same number.
      held_port holder;
      port = holder.port;
      rudp_address address {};
      EXPECT_FALSE(net::create_rudp_host(net::address_family_kind::BOTH, address, port));
      EXPECT_FALSE(net::create_rudp_host(net::address_family_kind::IPV4, address, port));
    }
    for (auto family : {net::address_family_kind::BOTH, net::address_family_kind::IPV4}) {
      rudp_address bound {};
      // Declared inside the loop: each host is destroyed at the end of its pass, or the second
      // family would find the port taken.
      net::rudp_host_t host = net::create_rudp_host(family, bound, port);
      ASSERT_TRUE(host);
      EXPECT_EQ(host->peer_count, 128u);
      EXPECT_EQ(host->channel_limit, 255u);
      EXPECT_EQ(host->mtu, 900u);
      EXPECT_EQ(bound.storage.ss_family, family == net::address_family_kind::BOTH ? AF_INET6 : AF_INET);
      EXPECT_EQ(socket_option(host->socket, SOL_SOCKET, SO_PRIORITY), 6);
      // Read at the IPv4 level for both families, so the dual-stack socket must carry the IPv4
      // marking too.
      EXPECT_EQ(socket_option(host->socket, IPPROTO_IP, IP_TOS), 0xB9);
    }
  }

  TEST(control_host, destroying_it_disconnects_every_peer_at_once) {
    rudp_address bound {};
    net::rudp_host_t host = net::create_rudp_host(net::address_family_kind::BOTH, bound, 0);
    ASSERT_TRUE(host);
    const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in6 &>(host->address.storage).sin6_port);
    wire::client c(port);  // IPv4 client of the dual-stack socket
    c.send({wire::connect(7, 1400, 32768, 2, 1, 0)}, true, 1);
    rudp_event event;
    rudp_host_service(host.get(), &event, 0);
    const auto verify = wire::commands_of(c.receive());
    ASSERT_EQ(verify.size(), 1u);
    // The client takes its peer id and session from the host's reply; without them its
    // acknowledgement would not be matched to this peer.
    c.peer_id = verify[0].u16(4);
    c.session = verify[0].fixed[7];
    c.send({wire::acknowledge(0xFF, 1, 0)}, false);
    ASSERT_EQ(rudp_host_service(host.get(), &event, 0), 1);
    ASSERT_EQ(event.type, rudp_event_type::connect);

    host.reset();
    // The host no longer exists, so the disconnect must have been sent while it was being
    // destroyed. It is unsequenced, since nobody remains to resend it.
    const auto last = wire::commands_of(c.receive());
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].byte, wire::DISCONNECT | wire::FLAG_UNSEQUENCED);
    EXPECT_EQ(last[0].u32(4), 0u);
  }

}  // namespace
