// Addresses, socket options and packet info of the transport's socket layer.
#include "host_fixture.h"
#include "support/socket_option.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

  // Builds an IPv6 address with the scope id as a parameter and the port in network byte order.
  // The text must be a numeric address, because no name is looked up.
  rudp_address v6(const char *text, std::uint16_t port, std::uint32_t scope) {
    rudp_address a {};
    auto *s = reinterpret_cast<sockaddr_in6 *>(&a.storage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_scope_id = scope;
    // Ties the flow info to the scope, so two addresses with scopes 1 and 2 differ in both fields,
    // and the comparison has to ignore both.
    s->sin6_flowinfo = scope * 3;
    inet_pton(AF_INET6, text, &s->sin6_addr);
    a.length = sizeof(*s);
    return a;
  }

  TEST(rudp_address, compares_family_port_and_address_only) {
    EXPECT_TRUE(rudp_address_equal(v6("fe80::1", 5, 1), v6("fe80::1", 5, 2)));
    EXPECT_FALSE(rudp_address_equal(v6("fe80::1", 5, 1), v6("fe80::1", 6, 1)));
    EXPECT_FALSE(rudp_address_equal(v6("fe80::1", 5, 1), v6("fe80::2", 5, 1)));
    rudp_address v4 {};
    ASSERT_EQ(rudp_address_set_host(&v4, "127.0.0.1"), 0);
    // The IPv4-mapped form of the same address is still another family, so the two are not equal.
    EXPECT_FALSE(rudp_address_equal(v4, v6("::ffff:127.0.0.1", 0, 0)));
    rudp_address empty {};
    // An address without a family equals nothing, not even itself, so an unset address can never
    // match a sender.
    EXPECT_FALSE(rudp_address_equal(empty, empty));
  }

  TEST(rudp_address, setting_the_port_needs_an_internet_family) {
    rudp_address a {};
    // An unlikely length serves as a marker: if a failing call wrote to the address, the 7 would
    // be gone.
    a.length = 7;
    EXPECT_EQ(rudp_address_set_port(&a, 80), -1);
    EXPECT_EQ(a.length, 7u);
    EXPECT_EQ(rudp_address_set_host(&a, "no such host.invalid"), -1);
    EXPECT_EQ(a.length, 7u);
    ASSERT_EQ(rudp_address_set_host(&a, "127.0.0.1"), 0);
    // Works now because set_host() has filled in the family, so the host must be set before the
    // port.
    ASSERT_EQ(rudp_address_set_port(&a, 47999), 0);
    EXPECT_EQ(reinterpret_cast<sockaddr_in &>(a.storage).sin_port, htons(47999));
  }

  TEST(rudp_socket, traffic_class_option_marks_and_clears_both_families) {
    const rudp_socket s = rudp_socket_create(AF_INET6, rudp_socket_kind::datagram);
    ASSERT_GE(s, 0);
    // The socket must take IPv4 as well as IPv6, which is why the option has to mark both
    // families.
    EXPECT_EQ(socket_option(s, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_EQ(rudp_socket_set_option(s, RUDP_SOCKOPT_QOS, 1), 0);
    EXPECT_EQ(socket_option(s, IPPROTO_IP, IP_TOS), 0xB9);
    EXPECT_EQ(socket_option(s, IPPROTO_IPV6, IPV6_TCLASS), 0xB9);
    EXPECT_EQ(socket_option(s, SOL_SOCKET, SO_PRIORITY), 6);
    // Turning the option off must reset all three values, not just the one of the socket's own
    // family.
    EXPECT_EQ(rudp_socket_set_option(s, RUDP_SOCKOPT_QOS, 0), 0);
    EXPECT_EQ(socket_option(s, IPPROTO_IP, IP_TOS), 0);
    EXPECT_EQ(socket_option(s, IPPROTO_IPV6, IPV6_TCLASS), 0);
    EXPECT_EQ(socket_option(s, SOL_SOCKET, SO_PRIORITY), 0);
    for (int unknown : {0, 2, 8, 12}) {
      EXPECT_EQ(rudp_socket_set_option(s, unknown, 1), -1) << unknown;
    }
    rudp_socket_destroy(s);
  }

  class dual_stack_test: public host_fixture {
  protected:
    void SetUp() override { open_host(AF_INET6, "::1"); }
  };

  TEST_F(dual_stack_test, answers_ipv4_clients_from_the_address_they_contacted) {
    // The test needs a host bound to the wildcard address, not to ::1. Clearing the pointer keeps
    // it from naming a destroyed host if the creation below fails.
    rudp_host_destroy(host);
    host = nullptr;
    rudp_address any {};
    auto *s = reinterpret_cast<sockaddr_in6 *>(&any.storage);
    s->sin6_family = AF_INET6;
    s->sin6_addr = in6addr_any;
    any.length = sizeof(*s);
    host = rudp_host_create(AF_INET6, &any, 4, 0, 0, 0);
    ASSERT_NE(host, nullptr);
    // This host does not come from open_host(), so it has to be given the fake clock by hand.
    host->clock = {fake_clock::read, &clock};
    // The address was bound with port 0, so the port the kernel picked is read back from the host.
    port = ntohs(reinterpret_cast<const sockaddr_in6 &>(host->address.storage).sin6_port);

    // 127.0.0.2 is loopback too; without packet info the reply would come from 127.0.0.1.
    wire::client c(port, "127.0.0.2");
    c.send({wire::connect(7, 1400, 32768, 2, 1, 0)}, true, 1);
    service();
    const auto datagrams = c.receive();
    ASSERT_EQ(datagrams.size(), 1u);
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &datagrams[0].from.sin_addr, from, sizeof(from));
    EXPECT_STREQ(from, "127.0.0.2");
    EXPECT_EQ(ntohs(datagrams[0].from.sin_port), port);
    // The IPv6 socket sees this client through a mapped address, yet the peer keeps the local
    // address as plain IPv4.
    EXPECT_EQ(host->peers[0].local_address.storage.ss_family, AF_INET);
  }

  TEST_F(dual_stack_test, skips_datagrams_longer_than_the_protocol_allows) {
    rudp_host_destroy(host);
    host = nullptr;
    open_host(AF_INET, "127.0.0.1");
    wire::client c(port);
    wire::bytes huge(5000, 0);
    // Both datagrams are queued before the single service() call. The long one must not end the
    // reading early, or the connect behind it would go unseen.
    c.send_raw(huge);
    c.send({wire::connect(7, 1400, 32768, 2, 1, 0)}, true, 1);
    service();
    EXPECT_EQ(host->peers[0].state, rudp_peer_state::acknowledging_connect);
  }

}  // namespace
