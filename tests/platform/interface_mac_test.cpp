#include "platform/linux/interface_mac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

  struct held_address {
    std::string interface_name;
    std::string address;
  };

  // The machine's IPv4 addresses as iproute2 reports them: an oracle that
  // does not share the lookup under test.
  std::vector<held_address> ipv4_addresses() {
    std::vector<held_address> held;
    std::unique_ptr<FILE, int (*)(FILE *)> pipe {popen("ip -o -4 addr show 2>/dev/null", "r"), pclose};
    if (!pipe) {
      return held;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
      std::istringstream words {line};
      std::string index, name, family, cidr;
      words >> index >> name >> family >> cidr;
      held.push_back({name, cidr.substr(0, cidr.find('/'))});
    }
    return held;
  }

  std::string sysfs_mac(const std::string &interface_name) {
    std::ifstream file {"/sys/class/net/" + interface_name + "/address"};
    std::string mac;
    file >> mac;
    return mac;
  }

}  // namespace

TEST(InterfaceMac, EachAddressGivesTheHardwareAddressOfItsInterface) {
  namespace ip = boost::asio::ip;
  auto held = ipv4_addresses();
  if (held.empty()) {
    GTEST_SKIP() << "iproute2 lists no IPv4 address";
  }
  for (const auto &entry : held) {
    SCOPED_TRACE(entry.interface_name + " " + entry.address);
    auto expected = entry.interface_name == "lo" ? std::string {"00:00:00:00:00:00"} : sysfs_mac(entry.interface_name);
    EXPECT_EQ(platf::interface_mac_address(ip::make_address(entry.address)), expected);
    EXPECT_EQ(platf::interface_mac_address(ip::make_address("::ffff:" + entry.address)), expected) << "IPv4-mapped";
  }
}

TEST(InterfaceMac, AnAddressNoInterfaceHoldsGivesZeros) {
  EXPECT_EQ(platf::interface_mac_address(boost::asio::ip::make_address("198.51.100.77")), "00:00:00:00:00:00");
  EXPECT_EQ(platf::interface_mac_address(boost::asio::ip::make_address("2001:db8::77")), "00:00:00:00:00:00");
}
