#pragma once
// The hosting service itself with a stand-in gateway: a shell script that
// records its arguments, its status credential and its process id, writes
// one line on its standard error, then sleeps until it is killed. The test plays the gateway over the bridge
// port the script was given.

#include "bridge_client.h"
#include "bridge_fixture.h"
#include "browser/hosting_service.h"
#include "foundation/host_supervision.h"
#include "foundation/process_objects.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace browser {
  // The tests' way to the service's control state.
  struct service_test_access {
    static control_state &control(service &hosting) { return hosting.control_; }
  };
}  // namespace browser

namespace bridge_test {

  // The task pool's worker runs input tasks and the session's last barrier.
  class task_pool_environment: public ::testing::Environment {
  public:
    void SetUp() override { process_task_pool.start_workers(1); }
    void TearDown() override {
      process_task_pool.stop_workers();
      process_task_pool.join_workers();
    }
  };

  class service_fixture: public bridge_fixture {
  protected:
    void SetUp() override {
      bridge_fixture::SetUp();
      saved_browser_ = config::browser;
      gateway_ = directory_ / "gateway.sh";
      std::ofstream(gateway_) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > \"$BRIDGE_TEST_DIR/args.part\"\n"
                                 "printf '%s' \"$QUILLMERE_BROWSER_STATUS_TOKEN\" > \"$BRIDGE_TEST_DIR/token\"\n"
                                 "echo $$ > \"$BRIDGE_TEST_DIR/pid\"\n"
                                 "mv \"$BRIDGE_TEST_DIR/args.part\" \"$BRIDGE_TEST_DIR/args\"\n"
                                 "echo '2026/01/02 03:04:05 Stand-in gateway waits' >&2\n"
                                 "exec sleep 600\n";
      std::filesystem::permissions(gateway_, std::filesystem::perms::owner_all);
      ::setenv("BRIDGE_TEST_DIR", directory_.path().c_str(), 1);
      config::browser.browser_enable = true;
      config::browser.browser_tls_mode = "manual";
      config::browser.browser_origin = "https://stream.example";
      config::browser.browser_tls_cert = "/etc/veltrane/cert.pem";
      config::browser.browser_tls_key = "/etc/veltrane/key.pem";
      config::browser.browser_executable = gateway_.string();
      host_supervision::report_application_ready(true);
    }

    void TearDown() override {
      hosting_.reset();
      config::browser = saved_browser_;
      bridge_fixture::TearDown();
    }

    // Starts hosting and waits for the stand-in gateway to record its start.
    void start_hosting() {
      hosting_ = browser::start_hosting();
      ASSERT_TRUE(hosting_);
      const auto args_file = directory_ / "args";
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!std::filesystem::exists(args_file)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the gateway did not start";
        std::this_thread::sleep_for(10ms);
      }
      std::ifstream lines(args_file);
      for (std::string line; std::getline(lines, line);) {
        args_.push_back(line);
      }
      ASSERT_FALSE(args_.empty());
      const std::string bridge = "--bridge=127.0.0.1:";
      ASSERT_EQ(args_[0].rfind(bridge, 0), 0U) << args_[0];
      port_ = static_cast<std::uint16_t>(std::stoi(args_[0].substr(bridge.size())));
    }

    std::string gateway_file(const char *name) const {
      std::ifstream in(directory_ / name);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }

    pid_t gateway_pid() const { return static_cast<pid_t>(std::stoi(gateway_file("pid"))); }

    browser::control_state &control() { return browser::service_test_access::control(static_cast<browser::service &>(*hosting_)); }

    std::optional<nlohmann::json> exchange(const nlohmann::json &request) const { return bridge_test::exchange(port_, request); }

    // Tried again while a sign-in spacing holds it back.
    std::string sign_in(const std::string &name = "alice", const std::string &password = "alice-password") {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      auto reply = exchange({{"op", "login"}, {"username", name}, {"password", password}});
      while (reply && (*reply)["code"] == 429 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        reply = exchange({{"op", "login"}, {"username", name}, {"password", password}});
      }
      EXPECT_TRUE(reply && (*reply)["ok"] == true) << (reply ? reply->dump() : "no reply");
      return reply ? reply->value("token", "") : "";
    }

    std::unique_ptr<platf::deinit_t> hosting_;
    std::filesystem::path gateway_;
    std::vector<std::string> args_;
    std::uint16_t port_ = 0;

  private:
    config::browser_settings saved_browser_;
  };

}  // namespace bridge_test
