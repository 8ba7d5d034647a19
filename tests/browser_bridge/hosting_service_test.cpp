// The hosting service with a stand-in gateway: whether it starts at all and
// what it then shows, the gateway's exact command line and environment, the
// first records of connections read side by side, the refusals of bad
// first records, the bound on clipboard workers, password checks that wait
// beside the accept loop, the file-transfer relay's refusals and answers,
// and a gateway that goes away.
#include "service_fixture.h"

#include "browser/hosting_status.h"
#include "support/log_capture.h"
#include "transfer/transfer_service.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <mutex>

namespace {

  using namespace std::chrono_literals;

  using nlohmann::json;
  using bridge_test::bridge_connection;

  class HostingService: public bridge_test::service_fixture {};

  bool wait_until(const std::function<bool()> &condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  const json invalid_request {{"ok", false}, {"error", "Invalid browser request"}, {"code", 400}};

  // Holds the users database's write lock, which keeps every reader (a
  // password check among them) waiting until it is let go.
  class database_lock {
  public:
    explicit database_lock(const std::string &path) {
      ::sqlite3_open(path.c_str(), &db_);
      held_ = ::sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~database_lock() { let_go(); }
    void let_go() {
      if (db_) {
        ::sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        ::sqlite3_close(db_);
        db_ = nullptr;
      }
    }
    bool held() const { return held_; }

  private:
    sqlite3 *db_ = nullptr;
    bool held_ = false;
  };

  json login_of(const std::string &name) {
    return {{"op", "login"}, {"username", name}, {"password", name + "-password"}};
  }

}  // namespace

TEST_F(HostingService, SettingsThatKeepHostingOff) {
  const std::string manual_text = "Manual HTTPS requires the browser origin, certificate and private-key paths";
  const struct {
    std::function<void(config::browser_settings &, config::auth_settings &)> change;
    std::string message;  // empty: nothing starts and the status stays as it was
  } cases[] = {
    {[](auto &browser, auto &) { browser.browser_enable = false; }, ""},
    {[](auto &, auto &auth) { auth.auth_method = "pin"; },
     "Browser hosting requires a Users streaming account and auth_method=both or password"},
    {[](auto &browser, auto &) { browser.browser_tls_mode = "automatic"; },
     "Review and accept the Let's Encrypt Subscriber Agreement in Browser streaming settings to enable automatic HTTPS"},
    {[](auto &browser, auto &) { browser.browser_origin = "http://stream.example"; }, manual_text},
    {[](auto &browser, auto &) { browser.browser_tls_key.clear(); }, manual_text},
    {[](auto &browser, auto &) { browser.browser_tls_mode = "Manual"; }, manual_text},
    {[](auto &browser, auto &) { browser.browser_tls_mode = "Automatic"; }, manual_text},
    {[](auto &browser, auto &) { browser.browser_executable = "/nonexistent/quillmere-browser"; }, "No such file or directory"},
  };
  const auto browser_settings = config::browser;
  const auto auth_settings = config::auth;
  for (const auto &c : cases) {
    config::browser = browser_settings;
    config::auth = auth_settings;
    c.change(config::browser, config::auth);
    browser::publish_status({{"state", "disabled"}, {"message", "Browser hosting is disabled."}});
    log_capture log;
    EXPECT_FALSE(browser::start_hosting()) << c.message;
    auto shown = browser::status_json();
    EXPECT_EQ(shown["enabled"], config::browser.browser_enable);
    EXPECT_EQ(shown["mode"], config::browser.browser_tls_mode);
    if (c.message.empty()) {
      EXPECT_EQ(shown["state"], "disabled");
      EXPECT_EQ(shown["message"], "Browser hosting is disabled.");
      continue;
    }
    EXPECT_EQ(shown["state"], "error") << c.message;
    EXPECT_EQ(shown["message"], c.message);
    EXPECT_TRUE(log.contains("Error: Browser client unavailable: " + c.message)) << log.text();
  }
  // "password" passes the account check.
  config::browser = browser_settings;
  config::auth.auth_method = "password";
  EXPECT_TRUE(browser::start_hosting());
}

TEST_F(HostingService, ManualGatewayCommandLine) {
  start_hosting();
  ASSERT_EQ(args_.size(), 6U);
  EXPECT_EQ(args_[1].substr(0, 11), "--instance=");
  EXPECT_EQ(args_[1].size(), 11U + 64);
  EXPECT_EQ(args_[2], "--listen=:8443");
  EXPECT_EQ(args_[3], "--origin=https://stream.example");
  EXPECT_EQ(args_[4], "--cert=/etc/veltrane/cert.pem");
  EXPECT_EQ(args_[5], "--key=/etc/veltrane/key.pem");
  // The credential only in the environment.
  const auto token = gateway_file("token");
  EXPECT_EQ(token.size(), 64U);
  for (const auto &arg : args_) {
    EXPECT_EQ(arg.find(token), std::string::npos) << arg;
  }
  EXPECT_EQ(browser::status_json()["state"], "enrolling");
  EXPECT_EQ(exchange({{"op", "health"}}), json({{"ok", true}, {"instance", args_[1].substr(11)}}));

  // The credential it was given proves its reports.
  const json report {{"op", "https_status"}, {"instance", args_[1].substr(11)}, {"status_token", token},
                     {"status", {{"state", "ready"}, {"origin", "https://stream.example"}}}};
  EXPECT_EQ(exchange(report), json({{"ok", true}}));
  EXPECT_EQ(browser::status_json()["state"], "ready");

  hosting_.reset();
  EXPECT_EQ(browser::status_json()["state"], "disabled");
  EXPECT_EQ(browser::status_json()["message"], "Browser hosting stopped.");
}

TEST_F(HostingService, AutomaticGatewayCommandLineKeepsEmptyValues) {
  config::browser.browser_tls_mode = "automatic";
  config::browser.browser_https_agree_tos = true;
  config::browser.browser_port = 9443;
  const auto saved_config_file = config::host.config_file;
  config::host.config_file = (directory_ / "etc" / "veltrane.conf").string();
  start_hosting();
  config::host.config_file = saved_config_file;
  ASSERT_EQ(args_.size(), 8U);
  EXPECT_EQ(args_[2], "--listen=:9443");
  EXPECT_EQ(args_[3], "--auto-https");
  EXPECT_EQ(args_[4], "--agree-tos");
  EXPECT_EQ(args_[5], "--https-state=" + (directory_ / "etc" / "browser-https").string());
  EXPECT_EQ(args_[6], "--public-ip=");
  EXPECT_EQ(args_[7], "--acme-email=");
  EXPECT_EQ(browser::status_json()["state"], "detecting");
  EXPECT_EQ(browser::status_json()["message"], "Automatic HTTPS setup is starting; native streaming remains available.");
}

TEST_F(HostingService, SilentConnectionsWaitSideBySide) {
  start_hosting();
  std::vector<std::unique_ptr<bridge_connection>> silent;
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<bridge_connection>(port_));
  }
  auto reply = exchange({{"op", "health"}});
  const auto answered = std::chrono::steady_clock::now() - opened;
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  // One after the other, the ten 500 ms limits would have held the health
  // check up for 5 s. Side by side it is served while they still wait, which
  // shows unless the machine was too busy to answer within their limit.
  EXPECT_LT(answered, 5s);
  if (answered < 400ms) {
    EXPECT_TRUE(std::any_of(silent.begin(), silent.end(), [](const auto &c) { return c->silent_and_open(); }));
  }
  for (const auto &connection : silent) {
    EXPECT_TRUE(connection->closed_by_host());
  }
}

TEST_F(HostingService, BadFirstRecords) {
  start_hosting();
  const std::string unreplied[] = {
    std::string("\0\0\0\2[]", 6),          // not an object
    std::string("\0\0\0\x0A{\"op\":5}  ", 14),  // "op" not a text
    std::string("\0\0\0\2{", 5) + "x",     // malformed
    std::string("\x7F\0\0\0", 4),          // beyond the record limit
  };
  for (const auto &bytes : unreplied) {
    bridge_connection connection {port_};
    connection.send_bytes(bytes);
    EXPECT_FALSE(connection.receive_json());
  }
  EXPECT_EQ(exchange({{"token", "x"}}), invalid_request);
  EXPECT_EQ(exchange({{"op", "attach"}}), invalid_request);
  EXPECT_EQ(exchange({{"op", "attach"}, {"ticket", ""}}), invalid_request);
  EXPECT_EQ(exchange({{"op", "attach"}, {"ticket", std::string(64, 'a')}}), invalid_request);
  // The loop goes on serving.
  EXPECT_EQ((*exchange({{"op", "health"}}))["ok"], true);
}

TEST_F(HostingService, ClipboardWorkersAreBoundedAtEight) {
  start_hosting();
  std::vector<std::unique_ptr<bridge_connection>> waiting;
  {
    // Held, every clipboard worker stops at the session lookup.
    std::unique_lock held {control().session_mutex};
    for (int i = 0; i < 8; ++i) {
      waiting.push_back(std::make_unique<bridge_connection>(port_));
      waiting.back()->send({{"op", "clipboard"}, {"ticket", "t"}, {"data", "00"}});
    }
    // Once this is answered, the loop has dispatched every record sent before it.
    ASSERT_TRUE(exchange({{"op", "health"}}));
    EXPECT_EQ(exchange({{"op", "clipboard"}, {"ticket", "t"}, {"data", "00"}}), json({{"ok", false}, {"code", 429}}));
  }
  for (const auto &connection : waiting) {
    EXPECT_EQ(connection->receive_json(), json({{"ok", false}, {"code", 403}}));
  }
  // Finished workers no longer count. A worker sets itself finished only
  // after its reply has gone out, so the busy answer may still come for a
  // moment.
  std::optional<json> reply;
  EXPECT_TRUE(wait_until([&] {
    reply = exchange({{"op", "clipboard"}, {"ticket", "t"}, {"data", "00"}});
    return reply && (*reply)["code"] != 429;
  }));
  EXPECT_EQ(reply, json({{"ok", false}, {"code", 403}}));
}

TEST_F(HostingService, PasswordChecksWaitBesideTheAcceptLoop) {
  add_user("carol", "carol-password");
  start_hosting();
  const auto alice = sign_in();
  std::this_thread::sleep_for(1100ms);  // past the second of alice's sign-in
  database_lock lock(config::auth.auth_db_path);
  ASSERT_TRUE(lock.held());
  // Two sign-ins whose checks now wait for the database (5 s at most)...
  bridge_connection bob {port_};
  bob.send(login_of("bob"));
  bridge_connection carol {port_};
  carol.send(login_of("carol"));
  // ...while the loop answers its health checks, served after them.
  EXPECT_EQ(exchange({{"op", "health"}}), json({{"ok", true}, {"instance", control().instance_id}}));
  EXPECT_TRUE(bob.silent_and_open());
  EXPECT_TRUE(carol.silent_and_open());
  // Past the second that admitted both, a third is refused at once: it would
  // only wait behind them.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(exchange(login_of("alice")), json({{"ok", false}, {"error", "Please wait before signing in again"}, {"code", 429}}));

  lock.let_go();
  for (const auto *connection : {&bob, &carol}) {
    auto reply = connection->receive_json();
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["ok"], true) << reply->dump();
    EXPECT_EQ(exchange({{"op", "logout"}, {"token", (*reply)["token"]}}), json({{"ok", true}}));
  }
  EXPECT_EQ(exchange({{"op", "logout"}, {"token", alice}}), json({{"ok", true}}));
}

TEST_F(HostingService, TransferRelay) {
  start_hosting();
  const std::string id(32, 'c');
  auto files = [&id](const std::string &token, json changes = json::object()) {
    json record {{"op", "files"}, {"token", token}, {"action", "status"}, {"id", id}, {"offset", 0}};
    record.update(changes);
    return record;
  };
  EXPECT_EQ(exchange(files("nobody")), json({{"ok", false}, {"code", 401}, {"error", "Sign in again"}}));
  const auto token = sign_in();

  // A service that holds on to its callbacks keeps both workers busy. (A
  // worker that has answered still counts until the loop joins it, so no
  // request that gets a worker comes before these two: an invalid one is
  // refused by a worker too, and is asked last.) Each worker hands its
  // request over on its own thread, so they are told apart by id.
  const std::string other_id(32, 'd');
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, file_transfer::reply_callback>> held;
  file_transfer::install_handler([&](std::string owner, browser::files::request request, file_transfer::reply_callback reply) {
    std::lock_guard lock {mutex};
    if (request.action == "cancel") {
      return;  // dropped unanswered
    }
    held.emplace(request.id, std::make_pair(owner, std::move(reply)));
  });
  bridge_connection first {port_};
  first.send(files(token));
  bridge_connection second {port_};
  second.send(files(token, {{"id", other_id}}));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock {mutex};
    return held.size() == 2;
  }));
  EXPECT_EQ(exchange(files(token)), json({{"ok", false}, {"code", 429}, {"error", "Browser transfers are busy"}}));
  {
    std::lock_guard lock {mutex};
    EXPECT_EQ(held.at(id).first, held.at(other_id).first);
    EXPECT_EQ(held.at(id).first.substr(0, 8), "browser:");
    held.at(id).second(200, {{"state", "open"}});
    held.at(other_id).second(404, {{"error", "Unknown transfer"}});
  }
  EXPECT_EQ(first.receive_json(), json({{"ok", true}, {"code", 200}, {"result", {{"state", "open"}}}}));
  EXPECT_EQ(second.receive_json(), json({{"ok", false}, {"code", 404}, {"result", {{"error", "Unknown transfer"}}}}));

  const auto unavailable = json({{"ok", false}, {"code", 502}, {"error", "Transfer response unavailable; retry the same request"}});
  // Workers that have answered count until the loop has joined them: from
  // here on each request is asked again while the answer is the busy one.
  auto once_admitted = [&](const json &record) {
    std::optional<json> reply;
    EXPECT_TRUE(wait_until([&] {
      reply = exchange(record);
      return reply && (*reply)["code"] != 429;
    }));
    return reply;
  };
  // A request the service drops unanswered is reported.
  EXPECT_EQ(once_admitted(files(token, {{"action", "cancel"}})), unavailable);
  file_transfer::install_handler([](std::string, browser::files::request, file_transfer::reply_callback reply) {
    reply(200, {{"blob", std::string(1'048'576, 'b')}});
  });
  EXPECT_EQ(once_admitted(files(token)), unavailable);
  file_transfer::install_handler({});
  EXPECT_EQ(once_admitted(files(token)),
            json({{"ok", false}, {"code", 503}, {"result", {{"error", "Host transfer service is unavailable"}, {"status", "error"}}}}));
  EXPECT_EQ(once_admitted(files(token, {{"offset", -1}})), json({{"ok", false}, {"code", 400}, {"error", "Invalid transfer request"}}));
}

TEST_F(HostingService, AGatewayThatEndsIsNotReplaced) {
  log_capture log;
  start_hosting();
  // The stand-in writes its line after its arguments: it is ended only once
  // the host has read that line.
  ASSERT_TRUE(wait_until([&] { return log.contains("Info: Browser helper: Stand-in gateway waits"); })) << log.text();
  ASSERT_EQ(::kill(gateway_pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until([] { return browser::status_json()["state"] == "error"; }));
  EXPECT_EQ(browser::status_json()["message"], "Browser helper stopped. Check Host logs; native streaming is unaffected.");
  // What it wrote last is named, and stands in the log before its end.
  EXPECT_EQ(browser::status_json()["last_line"], "Stand-in gateway waits");
  const auto text = log.text();
  const auto written = text.find("Info: Browser helper: Stand-in gateway waits");
  const auto exited = text.find("Error: Browser transport helper exited; native streaming remains available");
  EXPECT_NE(exited, std::string::npos) << text;
  EXPECT_LT(written, exited) << text;
  // The port stays bound, but nothing is answered any more.
  bridge_connection late {port_};
  late.send({{"op", "health"}});
  EXPECT_FALSE(late.receive_json(1500ms));
}

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new bridge_test::task_pool_environment);
  return RUN_ALL_TESTS();
}
