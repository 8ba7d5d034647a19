/*
 * Checks the key for a caller's address: IPv4 stays whole, IPv4-mapped IPv6 becomes plain IPv4,
 * other IPv6 is cut to 64 bits, and unparsable text is returned unchanged.
 */
#include <httpkit/address_key.h>

#include <gtest/gtest.h>

namespace {
  struct key_case {
    const char *address;
    const char *key;
  };
}  // namespace

TEST(AddressKey, IPv4OnItsOwnAndIPv6ByIts64) {
  const key_case cases[] = {
    {"192.0.2.7", "192.0.2.7"},
    {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 caller of a dual-stack listener
    {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
    {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
    {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    {"::1", "::/64"},
    {"not an address", "not an address"},
    {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(httpkit::address_key(std::string(c.address)), c.key) << c.address;
  }
  // The overload for parsed addresses returns an address, so the cut shows as zeroed low bits
  // instead of a "/64" suffix.
  EXPECT_EQ(httpkit::address_key(boost::asio::ip::make_address("::ffff:10.1.2.3")), boost::asio::ip::make_address("10.1.2.3"));
  EXPECT_EQ(httpkit::address_key(boost::asio::ip::make_address("fd5e::1:2:3:4")), boost::asio::ip::make_address("fd5e::"));
}
