// The port mapping against a real IGD: miniupnpd in a gateway namespace,
// the host under test in a client namespace behind it. Independent of the
// host's own UPnP client, the gateway's lease file tells what it forwards.

#include "services/upnp.h"

#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "foundation/test_files.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "test_network.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

  using test_network::background_process;
  using test_network::eventually;

  struct settings_case {
    const char *name;
    std::uint64_t flags;
    const char *origin_web_ui_allowed;
    bool sonobus;
    std::vector<std::string> expected;  // "PROTOCOL port description", in order
  };

  class MappingList: public ::testing::TestWithParam<settings_case> {
  protected:
    void TearDown() override {
      config::host.flags = 0;
      config::pairing.origin_web_ui_allowed = "wan";
      config::voice.sonobus_enable = false;
    }
  };

  TEST_P(MappingList, FollowsTheSettings) {
    config::host.port = 47989;
    config::host.flags = GetParam().flags;
    config::pairing.origin_web_ui_allowed = GetParam().origin_web_ui_allowed;
    config::voice.sonobus_enable = GetParam().sonobus;
    config::voice.sonobus_portmap = true;

    std::vector<std::string> entries;
    for (const auto &mapping : upnp::mapping_list_from_settings()) {
      EXPECT_EQ(mapping.internal_port, mapping.external_port);
      EXPECT_EQ(mapping.companion, mapping.description.find("Sonobus") != std::string::npos);
      entries.push_back(mapping.ip_protocol + ' ' + mapping.external_port + ' ' + mapping.description);
    }
    EXPECT_EQ(entries, GetParam().expected);
    // A started mapping would search for gateways from here, outside any
    // test namespace: only the case that starts nothing is started.
    if (GetParam().expected.empty()) {
      EXPECT_EQ(upnp::start_port_mapping(), nullptr);
    }
  }

  const std::vector<std::string> host_entries {
    "TCP 48010 Veltrane - RTSP",        "UDP 47998 Veltrane - Video",         "UDP 48000 Veltrane - Audio",
    "UDP 47999 Veltrane - Control",     "TCP 47989 Veltrane - Client HTTP",   "TCP 47984 Veltrane - Client HTTPS",
  };

  std::vector<std::string> with(std::vector<std::string> list, std::initializer_list<std::string> more) {
    list.insert(list.end(), more);
    return list;
  }

  INSTANTIATE_TEST_SUITE_P(
    Settings, MappingList,
    ::testing::Values(settings_case {"WebUiFromWan", config::flag::upnp, "wan", false,
                                     with(host_entries, {"TCP 47990 Veltrane - Web UI"})},
                      settings_case {"WebUiFromLan", config::flag::upnp, "lan", false, host_entries},
                      settings_case {"CompanionOnly", 0, "wan", true,
                                     {"TCP 10999 Veltrane - Sonobus TCP", "UDP 10999 Veltrane - Sonobus UDP"}},
                      settings_case {"Nothing", 0, "wan", false, {}}),
    [](const auto &info) { return std::string {info.param.name}; });

  // One line of miniupnpd's lease file: "PROTO:EXT:CLIENT:INT:EXPIRY:DESC".
  struct lease {
    std::string client;
    long long expiry;
    std::string description;
  };

  class UpnpGateway: public ::testing::Test {
  protected:
    void SetUp() override {
      if (auto reason = nets_.unavailable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
      }
      for (auto program : {"miniupnpd", "nft", "upnpc"}) {
        if (!test_network::have_program(program)) {
          GTEST_SKIP() << "needs " << program;
        }
      }
      ASSERT_TRUE(nets_.add("gw") && nets_.add("cl"));
      ASSERT_TRUE(nets_.link("gw", "lg", "10.234.0.1/24", "cl", "lc", "10.234.0.2/24"));
      ASSERT_TRUE(nets_.link("gw", "wa", "10.235.0.1/24", "gw", "wb", "10.235.0.2/24"));
      ASSERT_EQ(test_network::run("ip -n " + nets_.name("cl") + " route add default via 10.234.0.1"), 0);

      process_mail_hub = safe::make_mail_hub();
      config::host.port = 47989;
      config::host.address_family = "ipv4";
      config::host.flags = config::flag::upnp;
      config::pairing.origin_web_ui_allowed = "wan";
      config::voice.sonobus_enable = false;
    }

    void TearDown() override {
      nets_.leave();
      config::host.flags = 0;
      config::voice.sonobus_enable = false;
    }

    void start_gateway() {
      auto rules = dir_ / "rules.nft";
      test_files::write(rules, R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)");
      ASSERT_EQ(test_network::run("ip netns exec " + nets_.name("gw") + " nft -f " + rules.string()), 0);

      // The table and chains miniupnpd's nftables back-end fills by default.
      // miniupnpd serves only with a public external address. It is a text
      // the gateway reports: nothing is ever sent to it, and neither
      // namespace has a way out of the machine.
      auto conf = dir_ / "miniupnpd.conf";
      test_files::write(conf, "ext_ifname=" + nets_.name("wa") + "\next_ip=5.0.0.1\nlistening_ip=" + nets_.name("lg") +
                                "\nenable_upnp=yes\nenable_natpmp=no\nsecure_mode=no\nipv6_disable=yes\n"
                                "system_uptime=yes\nuuid=3c1e1a56-0000-4000-8000-000000000001\nlease_file=" +
                                lease_file() + "\nallow 1024-65535 10.234.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
      gateway_ = std::make_unique<background_process>(
        std::vector<std::string> {"ip", "netns", "exec", nets_.name("gw"), "miniupnpd", "-f", conf.string(), "-d", "-P",
                                  (dir_ / "miniupnpd.pid").string()},
        std::vector<std::string> {}, (dir_ / "miniupnpd.log").string());
      ASSERT_TRUE(eventually([&] { return test_files::read(dir_ / "miniupnpd.log").find("HTTP listening") != std::string::npos; }));
    }

    std::string lease_file() const { return (dir_ / "leases").string(); }

    std::string root_description_url() const {
      auto log = test_files::read(dir_ / "miniupnpd.log");
      auto port = std::stoi(log.substr(log.find("HTTP listening on port ") + 23));
      return "http://10.234.0.1:" + std::to_string(port) + "/rootDesc.xml";
    }

    // "TCP 48010" -> what the gateway holds for it.
    std::map<std::string, lease> leases() const {
      std::map<std::string, lease> held;
      std::stringstream lines {test_files::read(lease_file())};
      std::string line;
      while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields {line};
        std::string field;
        while (f.size() < 5 && std::getline(fields, field, ':')) {
          f.push_back(field);
        }
        std::getline(fields, field);
        if (f.size() == 5) {
          held[f[0] + ' ' + f[1]] = {f[2], std::stoll(f[4]), field};
        }
      }
      return held;
    }

    void client_command(const std::string &command) {
      ASSERT_EQ(test_network::run("ip netns exec " + nets_.name("cl") + " " + command), 0) << command;
    }

    void shut_down(std::unique_ptr<platf::deinit_t> &guard) {
      process_mail_hub->get_or_create_event<bool>("shutdown")->set(true);
      guard.reset();
    }

    test_support::temp_directory dir_ {"veltrane-upnp"};
    test_network::namespaces nets_ {"vtu"};
    std::unique_ptr<background_process> gateway_;
  };

  TEST_F(UpnpGateway, MapsTheHostPortsRenewsThemAndRemovesThemAtShutdown) {
    start_gateway();
    ASSERT_TRUE(nets_.enter("cl"));
    log_capture log;
    std::unique_ptr<platf::deinit_t> guard = std::make_unique<upnp::deinit_t>(std::chrono::seconds {1});

    ASSERT_TRUE(eventually([&] { return leases().size() == 7; })) << log.text();
    auto first = leases();
    for (const auto &[key, description] : std::map<std::string, std::string> {
           {"TCP 48010", "Veltrane - RTSP"}, {"UDP 47998", "Veltrane - Video"}, {"UDP 48000", "Veltrane - Audio"},
           {"UDP 47999", "Veltrane - Control"}, {"TCP 47989", "Veltrane - Client HTTP"},
           {"TCP 47984", "Veltrane - Client HTTPS"}, {"TCP 47990", "Veltrane - Web UI"}}) {
      ASSERT_TRUE(first.contains(key)) << key;
      EXPECT_EQ(first[key].client, "10.234.0.2");
      EXPECT_EQ(first[key].description, description);
    }

    // The next pass finds its own leases and renews them.
    ASSERT_TRUE(eventually([&] { return log.contains("Debug: Mapping entry found for 47990 ("); })) << log.text();
    ASSERT_TRUE(eventually([&] { return leases()["TCP 48010"].expiry > first["TCP 48010"].expiry; }));
    auto text = log.text();
    EXPECT_EQ(text.find("Info: Completed UPnP port mappings to 10.234.0.2 via http://10.234.0.1:"),
              text.rfind("Info: Completed UPnP port mappings to"));

    shut_down(guard);
    EXPECT_TRUE(log.contains("Info: Unmapping UPNP ports..."));
    EXPECT_TRUE(leases().empty()) << test_files::read(lease_file());
  }

  TEST_F(UpnpGateway, ReplacesAnotherClientsEntry) {
    start_gateway();
    client_command("upnpc -u " + root_description_url() + " -e other -a 10.234.0.9 48010 48010 TCP");
    ASSERT_EQ(leases()["TCP 48010"].client, "10.234.0.9");

    ASSERT_TRUE(nets_.enter("cl"));
    log_capture log;
    std::unique_ptr<platf::deinit_t> guard = std::make_unique<upnp::deinit_t>();
    ASSERT_TRUE(eventually([&] { return log.contains("Info: Completed UPnP port mappings"); })) << log.text();

    EXPECT_TRUE(log.contains("Warning: UPnP conflict detected with: 10.234.0.9"));
    EXPECT_EQ(leases()["TCP 48010"].client, "10.234.0.2");
    EXPECT_EQ(leases()["TCP 48010"].description, "Veltrane - RTSP");

    shut_down(guard);
    EXPECT_TRUE(leases().empty()) << test_files::read(lease_file());
  }

  class CompanionStatus: public UpnpGateway, public ::testing::WithParamInterface<bool> {};

  TEST_P(CompanionStatus, TellsWhetherTheCompanionPortIsReachable) {
    bool with_gateway = GetParam();
    if (with_gateway) {
      start_gateway();
    }
    config::host.flags = 0;
    config::voice.sonobus_enable = true;
    config::voice.sonobus_portmap = true;
    config::voice.sonobus_server_port = 10999;

    ASSERT_TRUE(nets_.enter("cl"));
    log_capture log;
    auto guard = upnp::start_port_mapping();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(eventually([&] { return upnp::sonobus_mapping_status() != 0; }));
    EXPECT_EQ(upnp::sonobus_mapping_status(), with_gateway ? 1 : 2);
    if (with_gateway) {
      EXPECT_EQ(leases().size(), 2u);
    }
    else {
      EXPECT_TRUE(log.contains("Warning: Couldn't discover any IPv4 UPNP devices"));
    }
    shut_down(guard);
  }

  INSTANTIATE_TEST_SUITE_P(Gateways, CompanionStatus, ::testing::Bool(),
                           [](const auto &info) { return info.param ? "GatewayPresent" : "NoGateway"; });

}  // namespace
