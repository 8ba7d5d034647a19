// The tray under Xvfb with a session bus and a notification daemon double:
// notifications from another thread appear on the bus, one replaces the
// other, and clicking the pairing notification opens the PIN page.

#include "services/system_tray.h"

#include "foundation/config.h"
#include "foundation/test_files.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "support/x_server_process.h"
#include "test_network.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

namespace {

  using test_network::background_process;

  class SystemTray: public ::testing::Test {
  protected:
    void SetUp() override {
      for (auto program : {"Xvfb", "dbus-daemon", "/usr/bin/python3"}) {
        if (!test_network::have_program(program)) {
          GTEST_SKIP() << "needs " << program;
        }
      }
      if (test_network::run("/usr/bin/python3 -c 'import dbus, gi'") != 0) {
        GTEST_SKIP() << "needs python3-dbus and python3-gi";
      }

      // The server picks a free display itself: a number chosen here could
      // be taken by another test's server before this one binds it.
      xvfb_.emplace(std::vector<std::string> {"Xvfb", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
      ASSERT_TRUE(xvfb_->running()) << "Xvfb did not start";

      processes_.push_back(std::make_unique<background_process>(
        std::vector<std::string> {"dbus-daemon", "--session", "--nofork", "--address=" + bus_address()},
        std::vector<std::string> {}, (dir_ / "bus.log").string()));
      ASSERT_TRUE(test_network::eventually([&] { return std::filesystem::exists(bus_path()); }));

      processes_.push_back(std::make_unique<background_process>(
        std::vector<std::string> {"/usr/bin/python3", VELTRANE_SOURCE_DIR "/tests/services/notification_daemon.py", events_file()},
        std::vector<std::string> {"DBUS_SESSION_BUS_ADDRESS=" + bus_address()}, (dir_ / "daemon.log").string()));
      ASSERT_TRUE(test_network::eventually([&] { return !events().empty(); })) << test_files::read(dir_ / "daemon.log");

      // An opener that only writes down what it was asked to open.
      test_files::write(dir_ / "xdg-open", "#!/bin/sh\necho \"$@\" >> " + (dir_ / "opened").string() + "\n");
      std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);

      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
      ::setenv("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
      config::host.port = 47989;
    }

    // The session bus is looked up once per process: one path per process.
    static std::string bus_path() { return "/tmp/veltrane-tray-" + std::to_string(::getpid()) + "-bus"; }
    static std::string bus_address() { return "unix:path=" + bus_path(); }

    void TearDown() override {
      processes_.clear();
      xvfb_.reset();
      std::filesystem::remove(bus_path());
    }

    std::string events_file() const { return (dir_ / "events").string(); }

    std::vector<nlohmann::json> events() const {
      std::vector<nlohmann::json> found;
      std::stringstream lines {test_files::read(events_file())};
      std::string line;
      while (std::getline(lines, line)) {
        found.push_back(nlohmann::json::parse(line));
      }
      return found;
    }

    std::vector<nlohmann::json> events_of(const std::string &kind) const {
      std::vector<nlohmann::json> found;
      for (auto &event : events()) {
        if (event["event"] == kind) {
          found.push_back(event);
        }
      }
      return found;
    }

    // The tray is served only by the main thread's iterations.
    template <class Predicate>
    bool pump_until(Predicate predicate) {
      return test_network::eventually([&] {
        pump_system_tray();
        return predicate();
      });
    }

    test_support::temp_directory dir_ {"veltrane-tray"};
    std::optional<test_support::x_server_process> xvfb_;
    std::vector<std::unique_ptr<background_process>> processes_;
  };

  TEST_F(SystemTray, NotificationsFromAnotherThreadReachTheBusAndThePairingClickOpensThePinPage) {
    log_capture log;
    ASSERT_EQ(create_system_tray(), 0);
    EXPECT_TRUE(log.contains("Info: System tray created"));

    std::atomic<bool> done {false};
    std::thread notifier {[&] {
      notify_stream_started("Steam");
      notify_pairing_request();
      done = true;
    }};
    bool finished = pump_until([&] { return done.load(); });
    notifier.join();
    ASSERT_TRUE(finished);

    auto shown = events_of("notify");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["summary"], "Stream Started");
    EXPECT_EQ(shown[0]["body"], "Streaming started for Steam");
    EXPECT_EQ(shown[0]["icon"], "qlmplay");
    EXPECT_EQ(shown[0]["app"], "tray-icon");
    EXPECT_EQ(shown[1]["summary"], "Incoming Pairing Request");
    EXPECT_EQ(shown[1]["body"], "Click here to complete the pairing process");
    EXPECT_EQ(shown[1]["icon"], "qlmlock");
    EXPECT_EQ(shown[1]["actions"], (nlohmann::json {"default", "Default"}));
    // The pairing notification replaced the stream notification still on screen.
    auto closed = events_of("close");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed[0]["id"], shown[0]["id"]);

    EXPECT_TRUE(pump_until([&] { return !test_files::read(dir_ / "opened").empty(); }));
    EXPECT_EQ(test_files::read(dir_ / "opened"), "https://localhost:47990/pin\n");

    EXPECT_EQ(shutdown_system_tray(), 0);
    EXPECT_EQ(pump_system_tray(), 1);
    notify_app_stopped("Steam");
    EXPECT_EQ(events_of("notify").size(), 2u);
  }

}  // namespace
