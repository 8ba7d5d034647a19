#include "foundation/network.h"
#include "foundation/config.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <net/if.h>

namespace ip = boost::asio::ip;
using net::net_type;

TEST(ClassifyAddress, RangeTable) {
  const struct {
    const char *text;
    net_type expected;
  } cases[] = {
    {"127.0.0.1", net_type::PC},
    {"::1", net_type::PC},
    {"::ffff:127.0.0.1", net_type::PC},
    {"127.0.0.0", net_type::WAN},  // network and broadcast addresses are outside their range
    {"127.255.255.255", net_type::WAN},
    {"192.168.1.20", net_type::LAN},
    {"172.31.255.1", net_type::LAN},
    {"10.0.0.1", net_type::LAN},
    {"100.64.0.1", net_type::LAN},
    {"169.254.10.10", net_type::LAN},
    {"::ffff:10.1.2.3", net_type::LAN},
    {"172.32.0.1", net_type::WAN},
    {"100.128.0.1", net_type::WAN},
    {"192.168.0.0", net_type::WAN},
    {"192.168.255.255", net_type::WAN},
    {"fd12::1", net_type::LAN},
    {"fe80::1", net_type::LAN},
    {"fe80::1%lo", net_type::LAN},
    {"fe80::1%7", net_type::LAN},
    {"fe80:0:0:1::1", net_type::WAN},  // outside the /64
    {"::", net_type::WAN},
    {"0.0.0.0", net_type::WAN},
    {"8.8.8.8", net_type::WAN},
    {"2001:db8::1", net_type::WAN},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(net::classify_address(c.text), c.expected) << c.text;
  }
}

TEST(ClassifyAddress, ThrowsForTextsThatAreNoAddress) {
  for (const char *text : {"", "localhost", "10.0.0.256", "fe80::1::2"}) {
    EXPECT_THROW(net::classify_address(text), boost::system::system_error) << text;
  }
}

TEST(NetworkTexts, ExactWordsOnly) {
  EXPECT_EQ(net::net_type_from_text("wan"), net_type::WAN);
  EXPECT_EQ(net::net_type_from_text("lan"), net_type::LAN);
  EXPECT_EQ(net::net_type_from_text("LAN"), net_type::PC);
  EXPECT_EQ(net::net_type_from_text(""), net_type::PC);
  EXPECT_EQ(net::net_type_text(net_type::PC), "pc");
  EXPECT_EQ(net::net_type_text(net_type::LAN), "lan");
  EXPECT_EQ(net::net_type_text(static_cast<net_type>(7)), "wan");

  EXPECT_EQ(net::address_family_from_text("ipv4"), net::address_family_kind::IPV4);
  EXPECT_EQ(net::address_family_from_text("IPv4"), net::address_family_kind::BOTH);
  EXPECT_EQ(net::address_family_from_text(""), net::address_family_kind::BOTH);
  EXPECT_EQ(net::any_address_text(net::address_family_kind::IPV4), "0.0.0.0");
  EXPECT_EQ(net::any_address_text(net::address_family_kind::BOTH), "::");
}

TEST(NetworkTexts, AddressTextsForLogsAndUrls) {
  EXPECT_EQ(net::address_to_text(ip::make_address("::ffff:192.168.1.5")), "192.168.1.5");
  EXPECT_EQ(net::address_for_url(ip::make_address("::ffff:192.168.1.5")), "192.168.1.5");
  EXPECT_EQ(net::address_for_url(ip::make_address("2001:db8::1")), "[2001:db8::1]");

  auto scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(if_nametoindex("lo"));
  EXPECT_EQ(net::address_for_url(scoped), "[fe80::1%lo]");
}

TEST(EncryptionMode, FollowsTheAddressClass) {
  const auto saved = config::stream;
  config::stream.lan_encryption_mode = 2;
  config::stream.wan_encryption_mode = 1;
  EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("127.0.0.1")), 2);
  EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("::ffff:10.1.2.3")), 2);
  EXPECT_EQ(net::encryption_mode_for_address(ip::make_address("203.0.113.9")), 1);
  config::stream = saved;
}

TEST(ServiceName, KeepsLettersDigitsAndDashes) {
  const struct {
    std::string name, expected;
  } cases[] = {
    {"", "Veltrane"},
    {"a b", "a-b"},
    {"Living Room PC", "Living-Room-PC"},
    {"My PC (2)", "My-PC-"},
    {"host.example", "host"},
    {"_private", "Veltrane"},
    {"caf\xC3\xA9-box", "caf"},
    {std::string(70, 'x'), std::string(63, 'x')},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(net::sanitize_service_name(c.name), c.expected) << c.name;
  }
}

TEST(OffsetPort, WrapsAndWarnsBelow1024) {
  const auto saved = config::host.port;
  const struct {
    std::uint16_t base;
    int offset;
    std::uint16_t expected;
    bool warned;
  } cases[] = {
    {47989, -5, 47984, false},
    {47989, 21, 48010, false},
    {1024, -5, 1019, true},
    {1100, -5, 1095, false},
    {65530, 21, 15, true},
  };
  for (const auto &c : cases) {
    config::host.port = c.base;
    log_capture log;
    EXPECT_EQ(net::offset_port(c.offset), c.expected) << c.base << " " << c.offset;
    const std::string warning = "Warning: Port out of range: " + std::to_string(c.expected);
    EXPECT_EQ(log.contains(warning), c.warned) << log.text();
    if (!c.warned) {
      EXPECT_EQ(log.text(), "");
    }
  }
  config::host.port = saved;
}
