// The text shapes read from virsh, as tables of outputs.

#include "vm/virsh_probe.h"

#include <gtest/gtest.h>

namespace {

  using namespace std::string_literals;
  using vm::VirshRunState;

  // Takes the name line whole, label included, so that a case can shift the value off its column
  // or put blanks around it.
  std::string dominfo(const std::string &name_line, const std::string &uuid, const std::string &state) {
    return "Id:             3\n" + name_line + "\nUUID:           " + uuid + "\nOS Type:        hvm\nState:          " + state +
           "\nCPU(s):         2\n";
  }

  constexpr const char *uuid = "6695eb01-f6a4-8304-79aa-97f2502e193f";

  // Idle and blocked count as running, since such a guest is live. Paused, suspended and shutting
  // down count as not running, like shut off.
  TEST(VirshParsers, Dominfo) {
    // The label and its padding take 16 columns. The second case has 13 blanks after "Name:" where
    // 11 are padding, so two belong to the name, and "  42 " is expected with its trailing blank
    // too.
    struct case_t {
      std::string text;
      std::string name;
      std::string uuid;
      VirshRunState state;
    } cases[] = {
      {dominfo("Name:           win11", uuid, "running"), "win11", uuid, VirshRunState::running},
      // Blanks around the name survive; the UUID and state are cleaned.
      {dominfo("Name:             42 ", "6695EB01-F6A4-8304-79AA-97F2502E193F", " Running \r"), "  42 ", uuid,
       VirshRunState::running},
      {dominfo("Name:           a:b", uuid, "idle"), "a:b", uuid, VirshRunState::running},
      {dominfo("Name:           x", uuid, "blocked"), "x", uuid, VirshRunState::running},
      {dominfo("Name:           x", uuid, "shut off"), "x", uuid, VirshRunState::not_running},
      {dominfo("Name:           x", uuid, "in shutdown"), "x", uuid, VirshRunState::not_running},
      {dominfo("Name:           x", uuid, "paused"), "x", uuid, VirshRunState::not_running},
      {dominfo("Name:           x", uuid, "pmsuspended"), "x", uuid, VirshRunState::not_running},
    };
    for (const auto &c : cases) {
      auto probe = vm::parse_dominfo(c.text);
      EXPECT_EQ(probe.name, c.name) << c.text;
      EXPECT_EQ(probe.uuid, c.uuid) << c.text;
      EXPECT_EQ(probe.run_state, c.state) << c.text;
      // Addresses come from a separate virsh command, so this parser has to leave them empty.
      EXPECT_TRUE(probe.addresses.empty());
    }
  }

  // One doubtful field spoils the whole answer: name and UUID must be empty too, so that no caller
  // can act on half a probe. The state is then unknown, which is distinct from not running.
  TEST(VirshParsers, DominfoDoubtsGiveTheEmptyProbe) {
    // A complete answer, so in the cases that append to it the repeated key is the only thing
    // wrong.
    std::string good = dominfo("Name:           x", uuid, "running");
    const std::string refused[] = {
      "",
      dominfo("Name:           x", uuid, ""),
      dominfo("Name:           x", uuid, "exploded"),
      dominfo("Name: x", uuid, "running"),                     // value not at column 16
      dominfo("Name:           ", uuid, "running"),            // empty name
      dominfo("Name:           x", "6695eb01f6a4830479aa97f2502e193f", "running"),
      good + "Name:           y\n",                            // a key twice
      good + "State:          running\n",
      "Name:           x\nUUID:           " + std::string {uuid} + "\n",  // no State line
    };
    for (const auto &text : refused) {
      auto probe = vm::parse_dominfo(text);
      EXPECT_EQ(probe.run_state, VirshRunState::unknown) << text;
      EXPECT_TRUE(probe.name.empty() && probe.uuid.empty()) << text;
    }
  }

  // Only lines with protocol "ipv4", a full dotted address and a valid prefix length count. The
  // address is kept without its prefix, in order of first appearance.
  TEST(VirshParsers, Domifaddr) {
    const std::string header = " Name       MAC address          Protocol     Address\n"
                               "-------------------------------------------------------------------------------\n";
    // The second case lists .5, .6 and .5 again and expects two addresses. In the third each line
    // has one flaw, such as prefix 33, a missing or empty prefix, a fifth field, three octets or a
    // number too big for 32 bits, so nothing is kept. The last needs the `s` literal, because a
    // plain C string would end at the NUL.
    struct case_t {
      std::string text;
      std::vector<std::string> addresses;
    } cases[] = {
      {header + " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122.5/24\n", {"192.168.122.5"}},
      {header + " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122.5/24\n"
                " -          -                    ipv4         192.168.122.6/24\n"
                " vnet1      52:54:00:aa:bb:cd    ipv4         192.168.122.5/24\n",
       {"192.168.122.5", "192.168.122.6"}},
      {header + " vnet0      52:54:00:aa:bb:cc    ipv6         fe80::1/64\n"
                " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122.7/33\n"
                " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122.8\n"
                " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122.9/24 extra\n"
                " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122.10/99999999999\n"
                " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122/24\n"
                " vnet0      52:54:00:aa:bb:cc    ipv4         192.168.122.11/\n"
                " vnet0      52:54:00:aa:bb:cc    IPV4         192.168.122.12/24\n",
       {}},
      {header + " vnet0 52:54:00:aa:bb:cc ipv4 192.168.122.5/24\0\n"s, {}},
    };
    for (const auto &c : cases) {
      std::vector<std::string> addresses;
      vm::parse_domifaddr(c.text, addresses);
      EXPECT_EQ(addresses, c.addresses) << c.text;
    }
    std::vector<std::string> extended {"10.0.0.1"};
    vm::parse_domifaddr(" vnet0 m ipv4 10.0.0.1/8\n vnet0 m ipv4 10.0.0.2/8\n", extended);
    EXPECT_EQ(extended, (std::vector<std::string> {"10.0.0.1", "10.0.0.2"}));
  }

  // Either letter case is accepted, as virsh output is put in lower case only later, by the
  // parser.
  TEST(VirshParsers, UuidText) {
    EXPECT_TRUE(vm::is_uuid_text(uuid));
    EXPECT_TRUE(vm::is_uuid_text("6695EB01-F6A4-8304-79AA-97F2502E193F"));
    // In turn: nothing, 35 characters, 37 characters, an "x" where the first dash belongs, and a
    // last digit that is not hexadecimal.
    for (const char *text : {"", "6695eb01-f6a4-8304-79aa-97f2502e193", "6695eb01-f6a4-8304-79aa-97f2502e193ff",
                             "6695eb01xf6a4-8304-79aa-97f2502e193f", "6695eb01-f6a4-8304-79aa-97f2502e193g"}) {
      EXPECT_FALSE(vm::is_uuid_text(text)) << text;
    }
  }

}  // namespace
