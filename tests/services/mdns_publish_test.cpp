// Publication through a real avahi-daemon. Two hosts, each a network
// namespace with its own system bus and daemon, share one veth link; the
// host under test talks to the daemon of the first, and the second browses.

#include "services/mdns_publish.h"

#include "foundation/config.h"
#include "foundation/test_files.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "test_network.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <optional>
#include <sstream>

namespace {

  using test_network::background_process;
  using test_network::eventually;

  struct browsed_service {
    std::string name;
    std::string address;
    int port;
    std::string txt;
  };

  // avahi-browse writes some characters of a name as "\DDD" (decimal).
  std::string unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
        i += 3;
      }
      else {
        out += text[i];
      }
    }
    return out;
  }

  std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::stringstream in {line};
    std::string field;
    while (std::getline(in, field, separator)) {
      fields.push_back(field);
    }
    return fields;
  }

  class MdnsPublish: public ::testing::Test {
  protected:
    void SetUp() override {
      if (auto reason = nets_.unavailable_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
      }
      for (auto program : {"dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish", "unshare"}) {
        if (!test_network::have_program(program)) {
          GTEST_SKIP() << "needs " << program;
        }
      }
      // The instance name comes from the host name: give this thread its own.
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host_name, sizeof host_name - 1) != 0) {
        GTEST_SKIP() << "cannot set a host name of the test's own";
      }

      ASSERT_TRUE(nets_.add("a") && nets_.add("b"));
      ASSERT_TRUE(nets_.link("a", "ea", "10.233.0.1/24", "b", "eb", "10.233.0.2/24"));
      // The browsing host comes first; each test starts the host under test.
      start_host("b", "eb");
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address("a").c_str(), 1);
      config::host.port = 47700;
    }

    void TearDown() override {
      daemons_.clear();
      for (auto host : {"a", "b"}) {
        std::filesystem::remove(bus_path(host));
      }
    }

    // The client library reads the system bus address once per process, so
    // every test of one process uses the same socket paths.
    static std::string bus_path(const std::string &host) {
      return "/tmp/veltrane-mdns-" + std::to_string(::getpid()) + "-bus-" + host;
    }
    static std::string bus_address(const std::string &host) { return "unix:path=" + bus_path(host); }

    void start_host(const std::string &host, const std::string &device) {
      auto bus_config = dir_ / ("bus-" + host + ".conf");
      test_files::write(bus_config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" + bus_address(host) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
      auto daemon_config = dir_ / ("avahi-" + host + ".conf");
      test_files::write(daemon_config, "[server]\nhost-name=vt-" + host + "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" +
                                         nets_.name(device) + "\n[wide-area]\nenable-wide-area=no\n"
                                         "[publish]\npublish-hinfo=no\npublish-workstation=no\n");

      auto log = (dir_ / (host + ".log")).string();
      daemons_.push_back(std::make_unique<background_process>(
        std::vector<std::string> {"dbus-daemon", "--nofork", "--config-file=" + bus_config.string()},
        std::vector<std::string> {}, log));
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bus_path(host)); }));

      // A private /run/avahi-daemon keeps the two daemons' pid files apart.
      daemons_.push_back(std::make_unique<background_process>(
        std::vector<std::string> {"ip", "netns", "exec", nets_.name(host), "unshare", "-m", "sh", "-c",
                                  "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                                    daemon_config.string() + " --no-drop-root --no-chroot --no-rlimits"},
        std::vector<std::string> {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(host)}, log));
      // Asking for another service type keeps this daemon's cache free of
      // what the other host publishes.
      ASSERT_TRUE(eventually([&] { return test_network::run("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(host) +
                                                            " avahi-browse -pt _veltrane-ready._tcp") == 0; }))
        << test_files::read(log);
    }

    void start_host_under_test() { start_host("a", "ea"); }

    static std::string browse_command(const std::string &host) {
      return "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(host) + " avahi-browse -rpt _nvstream._tcp";
    }

    // The resolved "_nvstream._tcp" services the second host sees.
    std::vector<browsed_service> browse_from_b() const {
      std::vector<browsed_service> found;
      std::stringstream lines {test_network::output_of(browse_command("b"))};
      std::string line;
      while (std::getline(lines, line)) {
        auto fields = split(line, ';');
        if (fields.size() >= 9 && fields[0] == "=") {
          found.push_back({unescape(fields[3]), fields[7], std::stoi(fields[8]), fields.size() > 9 ? fields[9] : ""});
        }
      }
      return found;
    }

    std::optional<browsed_service> seen_from_b(const std::string &name) const {
      for (auto &service : browse_from_b()) {
        if (service.name == name) {
          return service;
        }
      }
      return std::nullopt;
    }

    static constexpr char host_name[] = "Living Room PC.local";
    test_support::temp_directory dir_ {"veltrane-mdns"};
    test_network::namespaces nets_ {"vtm"};
    std::vector<std::unique_ptr<background_process>> daemons_;
  };

  TEST_F(MdnsPublish, PublishedOnTheBasePortAndWithdrawnWhenTheGuardGoes) {
    start_host_under_test();
    log_capture log;
    auto guard = start_mdns_publish();
    ASSERT_TRUE(guard);

    std::optional<browsed_service> service;
    ASSERT_TRUE(eventually([&] { return (service = seen_from_b("Living-Room-PC")).has_value(); })) << log.text();
    EXPECT_EQ(service->port, 47700);
    EXPECT_EQ(service->address, "10.233.0.1");
    EXPECT_EQ(service->txt, "");
    EXPECT_TRUE(eventually([&] { return log.contains("Info: Avahi service Living-Room-PC successfully established."); }));

    guard.reset();
    EXPECT_TRUE(eventually([&] { return !seen_from_b("Living-Room-PC"); }));
  }

  // Taken on the host under test, the daemon refuses the name when it is
  // added; taken on the other host before the daemon under test has heard
  // of it, the daemon's probe finds the owner and the group collides.
  struct collision_case {
    const char *other_host;  // where the name is already taken
    const char *line;
  };

  class MdnsCollision: public MdnsPublish, public ::testing::WithParamInterface<collision_case> {};

  TEST_P(MdnsCollision, ATakenNameIsReplacedByTheAlternative) {
    bool taken_here = std::string {GetParam().other_host} == "a";
    if (taken_here) {
      start_host_under_test();
    }
    background_process other {{"avahi-publish", "-s", "Living-Room-PC", "_nvstream._tcp", "1234"},
                              {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(GetParam().other_host)},
                              (dir_ / "publish.log").string()};
    ASSERT_TRUE(eventually([&] { return seen_from_b("Living-Room-PC").has_value(); }))
      << test_files::read(dir_ / "publish.log");
    if (!taken_here) {
      // Past the other host's announcements, so only a probe can reveal the owner.
      std::this_thread::sleep_for(std::chrono::seconds {3});
      start_host_under_test();
    }

    log_capture log;
    auto guard = start_mdns_publish();
    ASSERT_TRUE(guard);
    std::optional<browsed_service> renamed;
    ASSERT_TRUE(eventually([&] { return (renamed = seen_from_b("Living-Room-PC #2")).has_value(); })) << log.text();
    EXPECT_EQ(renamed->port, 47700);
    EXPECT_TRUE(log.contains(GetParam().line)) << log.text();
    EXPECT_EQ(seen_from_b("Living-Room-PC")->port, 1234);
  }

  INSTANTIATE_TEST_SUITE_P(
    Publishers, MdnsCollision,
    ::testing::Values(collision_case {"a", "Info: Service name collision, renaming service to Living-Room-PC #2"},
                      collision_case {"b", "Info: Avahi service name collision, renaming service to Living-Room-PC #2"}),
    [](const auto &info) { return std::string {"TakenOnHost_"} + info.param.other_host; });

}  // namespace
