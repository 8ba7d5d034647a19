// The host under a supervisor double: the datagrams it sends, the start
// command it waits for, loss of the channel and the intent exit statuses.

#include "support/free_ports.h"
#include "support/host_process.h"
#include "support/supervisor_double.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

  using test_support::host_process;

  constexpr auto start_timeout = 60s;

  class SupervisedHost: public ::testing::Test {
  protected:
    void start(std::map<std::string, std::string> environment = {}) {
      auto arguments = test_support::quiet_host_arguments();
      arguments.push_back("port=" + std::to_string(base_));
      environment["QUILLMERE_SUPERVISOR_FD"] = std::to_string(supervisor_.host_end());
      host_ = std::make_unique<host_process>(root_, host_process::options {arguments, environment, supervisor_.host_end()});
      supervisor_.release_host_end();
    }

    json expect_event(const char *name) {
      auto message = supervisor_.receive_event(start_timeout);
      EXPECT_TRUE(message) << "no " << name << " message:\n" << host_->output();
      if (!message) {
        return json::object();
      }
      EXPECT_EQ(message->value("event", ""), name) << message->dump();
      return *message;
    }

    // From the start command up to readiness; answers the listener events by port.
    std::map<int, std::vector<json>> run_up_to_ready() {
      auto configuration = supervisor_.receive_text(start_timeout);
      EXPECT_TRUE(configuration) << host_->output();
      if (!configuration) {
        return {};
      }
      auto b = std::to_string(base_);
      auto port = [](const char *name, int number) {
        return std::string {R"({"name":")"} + name + R"(","port":)" + std::to_string(number) + R"(,"protocol":"tcp"})";
      };
      EXPECT_EQ(*configuration, R"({"address_family":"ipv4","base_port":)" + b + R"(,"event":"configuration","ports":[)" +
                                  port("pairhttp_https", base_ - 5) + "," + port("pairhttp_http", base_) + "," +
                                  port("confighttp_https", base_ + 1) + "," + port("rtsp", base_ + 21) +
                                  R"(],"schema":1})");
      supervisor_.send({{"command", "start"}});

      EXPECT_EQ(expect_event("application_ready"), (json {{"event", "application_ready"}, {"ready", false}}));
      std::map<int, std::vector<json>> listeners;
      for (int i = 0; i < 8; ++i) {
        auto event = supervisor_.receive_event(start_timeout);
        if (!event) {
          ADD_FAILURE() << "listener event missing:\n" << host_->output();
          break;
        }
        listeners[event->value("port", 0)].push_back(*event);
      }
      EXPECT_EQ(expect_event("application_ready"), (json {{"event", "application_ready"}, {"ready", true}}));
      return listeners;
    }

    test_support::temp_directory temp_;
    fs::path root_ = test_support::prepare_host_root(temp_);
    std::uint16_t base_ = test_support::free_base_port();
    test_support::supervisor_double supervisor_;
    std::unique_ptr<host_process> host_;
  };

  TEST_F(SupervisedHost, ReportsListenersHeartbeatsAndReadiness) {
    start();
    auto listeners = run_up_to_ready();

    std::set<int> expected_ports {base_ - 5, base_, base_ + 1, base_ + 21};
    ASSERT_EQ(listeners.size(), 4u);
    for (auto &[port, events] : listeners) {
      EXPECT_TRUE(expected_ports.contains(port)) << port;
      ASSERT_EQ(events.size(), 2u) << port;
      EXPECT_EQ(events[0]["event"], "bound");
      EXPECT_EQ(events[1]["event"], "listening");
      for (auto &event : events) {
        EXPECT_EQ(event["address"], "0.0.0.0");
        EXPECT_EQ(event["ipv6_only"], false);
        EXPECT_TRUE(event["inode"].is_string());
        EXPECT_NE(event["inode"], "0");
        EXPECT_TRUE(event["monotonic"].is_number_float());
        EXPECT_TRUE(event["timestamp"].get<std::string>().ends_with("Z"));
      }
      // One socket: the same inode from bind to listen.
      EXPECT_EQ(events[0]["inode"], events[1]["inode"]);
    }

    // Each listener beats about once a second.
    std::set<int> beating;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (beating.size() < 4 && std::chrono::steady_clock::now() < deadline) {
      auto message = supervisor_.receive(5s);
      ASSERT_TRUE(message) << host_->output();
      if ((*message)["event"] == "heartbeat") {
        EXPECT_EQ(message->size(), 3u) << message->dump();
        EXPECT_TRUE((*message)["monotonic"].is_number());
        beating.insert((*message)["port"].get<int>());
      }
    }
    EXPECT_EQ(beating, expected_ports);

    // At shutdown, readiness goes back to false.
    host_->send_signal(SIGTERM);
    EXPECT_EQ(expect_event("application_ready"), (json {{"event", "application_ready"}, {"ready", false}}));
    auto status = host_->wait_for_exit(start_timeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }

  TEST_F(SupervisedHost, HangingUpStopsTheHost) {
    start();
    run_up_to_ready();
    // Lost before the main loop, the start-up ends early instead; both exit 0.
    ASSERT_TRUE(host_->wait_for_output("Info: Starting main loop\n", start_timeout));
    supervisor_.close();
    auto status = host_->wait_for_exit(start_timeout);
    ASSERT_TRUE(status) << host_->output();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    auto text = host_->output();
    EXPECT_NE(text.find("Error: Supervisor channel lost; shutting down managed host\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Info: Shutdown event detected, breaking main loop\n"), std::string::npos);
  }

  // One HTTPS request to the web UI through curl: the body, then the status line's code.
  std::string web_ui_post(std::uint16_t port, const std::string &path, const std::string &body, const std::string &login = {}) {
    std::string command = "curl -k -s -S --max-time 60 -o - -w '\\n%{http_code}' -X POST -H 'Content-Type: application/json' ";
    if (!login.empty()) {
      command += "-u '" + login + "' ";
    }
    command += "--data '" + body + "' https://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    std::string out;
    if (auto *pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        out.append(buffer, got);
      }
      ::pclose(pipe);
    }
    return out;
  }

  TEST_F(SupervisedHost, WebUiRestartAnswersThenTheHostExitsForTheSupervisor) {
    start();
    run_up_to_ready();
    ASSERT_TRUE(host_->wait_for_output("Info: Starting main loop\n", start_timeout)) << host_->output();
    const auto web_port = static_cast<std::uint16_t>(base_ + 1);
    ASSERT_EQ(web_ui_post(web_port, "/api/password", R"({"newUsername":"dana","newPassword":"pw","confirmNewPassword":"pw"})"),
              "{\"status\":true}\n200");
    EXPECT_EQ(web_ui_post(web_port, "/api/restart", "", "dana:pw"), "{\"status\":true}\n200");
    EXPECT_EQ(expect_event("intent"), (json {{"action", "restart"}, {"event", "intent"}}));
    auto status = host_->wait_for_exit(start_timeout);
    ASSERT_TRUE(status) << host_->output();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 91);
  }

  TEST_F(SupervisedHost, NothingStartsBeforeTheStartCommand) {
    start();
    auto configuration = supervisor_.receive(start_timeout);
    ASSERT_TRUE(configuration);
    supervisor_.send({{"command", "stop"}});
    auto status = host_->wait_for_exit(start_timeout);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 255);
    EXPECT_NE(host_->output().find("Error: Expected supervisor start command\n"), std::string::npos) << host_->output();
    EXPECT_EQ(host_->output().find("TCP bound"), std::string::npos);
  }

  // The tray's quit and restart entries, run by the host once it is ready.
  struct intent_case {
    const char *action;
    int exit_status;
    const char *tray_line;

    friend std::ostream &operator<<(std::ostream &out, const intent_case &c) { return out << c.action; }
  };

  class SupervisedIntent: public SupervisedHost, public ::testing::WithParamInterface<intent_case> {};

  TEST_P(SupervisedIntent, ChoosesTheExitStatus) {
#ifndef VELTRANE_TEST_HOOKS
    GTEST_SKIP() << "built without the test hooks";
#endif
    auto [action, exit_status, tray_line] = GetParam();
    start({{"VELTRANE_TEST_INTENT", action}});
    run_up_to_ready();
    EXPECT_EQ(expect_event("intent"), (json {{"action", action}, {"event", "intent"}}));
    EXPECT_EQ(expect_event("application_ready"), (json {{"event", "application_ready"}, {"ready", false}}));
    auto status = host_->wait_for_exit(start_timeout);
    ASSERT_TRUE(status) << host_->output();
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, exit_status);
    auto text = host_->output();
    auto tray = text.find(tray_line);
    EXPECT_NE(tray, std::string::npos) << text;
    EXPECT_NE(text.find("Info: Interrupt handler called\n", tray), std::string::npos) << text;
  }

  INSTANTIATE_TEST_SUITE_P(StopAndRestart, SupervisedIntent,
                           ::testing::Values(intent_case {"stop", 90, "Info: Quitting from system tray\n"},
                                             intent_case {"restart", 91, "Info: Restarting from system tray\n"}),
                           [](const auto &info) { return std::string {info.param.action}; });

}  // namespace
