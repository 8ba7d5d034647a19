// The automatic HTTPS manager with its discovery, job and waits replaced:
// input checks, the state directories, the reports of each step, the
// delays between attempts, and the public-IP lookup against a local echo.
#include "automatic_https/automatic_https.h"
#include "protocol/hosting_status.h"
#include "support/bridge_stub.h"
#include "support/test_certificates.h"

#include <httpkit/server.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

  class scratch {
  public:
    scratch() {
      char pattern[] = "/tmp/gateway-automatic-XXXXXX";
      path_ = ::mkdtemp(pattern);
    }
    ~scratch() { std::filesystem::remove_all(path_); }
    std::string path(const std::string &name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

  private:
    std::string path_;
  };

  struct environment_guard {
    environment_guard(const char *name, const std::string &value): name_(name) { ::setenv(name, value.c_str(), 1); }
    ~environment_guard() { ::unsetenv(name_); }
    const char *name_;
  };

  std::string make_error(const quillmere::outcome<std::unique_ptr<quillmere::automaticHTTPS>> &made) {
    return made ? std::string() : made.failure().text();
  }

}  // namespace

TEST(AutomaticHTTPS, InputChecks) {
  scratch dir;
  auto root = dir.path("state");
  struct make_case {
    std::string root, port, ip, email;
    bool agreement;
    std::string failure;
  };
  for (const auto &c : std::vector<make_case> {
         {root, "8443", "", "", false, "review and accept the Let's Encrypt Subscriber Agreement in Host Browser streaming settings first"},
         {"relative", "8443", "", "", true, "automatic HTTPS requires an absolute private state directory"},
         {root, "80", "", "", true, "automatic HTTPS requires the browser listener port"},
         {root, "65536", "", "", true, "automatic HTTPS requires the browser listener port"},
         {root, "84x3", "", "", true, "automatic HTTPS requires the browser listener port"},
         {root, "8443", "", "Admin <a@b.example>", true, "certificate contact must be a plain email address"},
         {root, "8443", "", std::string(250, 'a') + "@b.example", true, "certificate contact must be a plain email address"},
         {root, "8443", "10.0.0.1", "", true, "certificate ip must be the Host's static public IPv4 or IPv6 address"},
         {root, "1024", "", "a@b.example", true, ""},
       }) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(make_error(quillmere::automaticHTTPS::make(c.root, c.port, c.ip, c.email, c.agreement, nullptr)), c.failure);
  }
  struct stat status {};
  ASSERT_EQ(::stat((root + "/production").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  auto loose = dir.path("loose");
  std::filesystem::create_directories(loose);
  ::chmod(loose.c_str(), 0750);
  EXPECT_EQ(make_error(quillmere::automaticHTTPS::make(loose, "8443", "", "", true, nullptr)), "automatic HTTPS state directory must have mode 0700");
  auto read_only = dir.path("read-only");
  std::filesystem::create_directories(read_only);
  ::chmod(read_only.c_str(), 0500);
  auto made = quillmere::automaticHTTPS::make(read_only, "8443", "", "", true, nullptr);
  EXPECT_NE(make_error(made), "automatic HTTPS state directory must have mode 0700");
  std::filesystem::create_symlink(root, dir.path("link"));
  EXPECT_EQ(make_error(quillmere::automaticHTTPS::make(dir.path("link"), "8443", "", "", true, nullptr)),
            "automatic HTTPS state must be a private directory, not a symlink");
  auto with_file = dir.path("with-file");
  std::filesystem::create_directories(with_file);
  ::chmod(with_file.c_str(), 0700);
  std::ofstream(with_file + "/production") << "";
  EXPECT_EQ(make_error(quillmere::automaticHTTPS::make(with_file, "8443", "", "", true, nullptr)),
            "automatic HTTPS production state must be a private directory, not a symlink");
}

TEST(AutomaticHTTPS, OriginAndPathsOfAnIPv6Address) {
  scratch dir;
  auto manager = quillmere::automaticHTTPS::make(dir.path("state"), "8443", "", "", true, nullptr);
  ASSERT_TRUE(manager);
  (*manager)->discover = [](const quillmere::context_ptr &) -> quillmere::outcome<std::string> { return std::string("2001:db8:0::1"); };
  (*manager)->renew = [](const quillmere::context_ptr &, const std::string &, const quillmere::certificateConfig &) { return quillmere::error("down"); };
  (*manager)->wait = [](const quillmere::context_ptr &ctx, std::chrono::nanoseconds) {
    ctx->cancel();
    return false;
  };
  auto ctx = quillmere::context::with_cancel(quillmere::context::background());
  EXPECT_EQ((*manager)->prepare(ctx).text(), "context canceled");
  // Not a public address for this check: the documentation range is global unicast.
  EXPECT_EQ((*manager)->origin(), "https://[2001:db8::1]:8443");
  EXPECT_EQ((*manager)->directory(), dir.path("state") + "/production/2001_db8__1");
  EXPECT_EQ((*manager)->identityPath(), dir.path("state") + "/production/2001_db8__1/tls.pem");
}

namespace {

  struct staged_manager {
    scratch dir;
    gateway_test::issued_pair authority = gateway_test::make_authority("automatic test authority");
    std::string roots_file;
    std::unique_ptr<environment_guard> roots;
    std::vector<quillmere::hostingStatus> reports;
    std::vector<std::chrono::nanoseconds> waits;
    std::unique_ptr<quillmere::automaticHTTPS> manager;
    std::function<quillmere::error()> job = [] { return quillmere::error(); };

    staged_manager() {
      roots_file = dir.path("roots.pem");
      std::ofstream(roots_file) << authority.certificate_pem;
      roots = std::make_unique<environment_guard>("QUILLMERE_BROWSER_ACME_ROOTS", roots_file);
      auto made = quillmere::automaticHTTPS::make(dir.path("state"), "8443", "203.0.113.10", "", true,
                                                  [this](const quillmere::hostingStatus &status) { reports.push_back(status); });
      manager = std::move(*made);
      manager->discover = [](const quillmere::context_ptr &) -> quillmere::outcome<std::string> { return quillmere::error("unused"); };
      manager->renew = [this](const quillmere::context_ptr &, const std::string &, const quillmere::certificateConfig &) { return job(); };
      manager->wait = [this](const quillmere::context_ptr &, std::chrono::nanoseconds delay) {
        waits.push_back(delay);
        return waits.size() < 8;
      };
    }

    // Runs the detection step once, so the manager knows its address.
    void detect() {
      auto keep = job;
      job = [] { return quillmere::error("not yet"); };
      auto ctx = quillmere::context::with_cancel(quillmere::context::background());
      auto keep_wait = manager->wait;
      manager->wait = [](const quillmere::context_ptr &ctx, std::chrono::nanoseconds) {
        ctx->cancel();
        return false;
      };
      manager->prepare(ctx);
      manager->wait = keep_wait;
      job = keep;
      reports.clear();
    }

    void publish(std::chrono::seconds lifetime, std::chrono::seconds offset = -1h) {
      gateway_test::certificate_request request;
      request.ips = {"203.0.113.10"};
      request.issuer = &authority;
      request.lifetime = lifetime;
      request.not_before_offset = offset;
      auto pair = gateway_test::make_certificate(request);
      std::filesystem::create_directories(manager->directory());
      std::ofstream(manager->identityPath()) << pair.certificate_pem << authority.certificate_pem << pair.key_pem;
    }
  };

}  // namespace

TEST(AutomaticHTTPS, ReportsFromDetectionToReady) {
  staged_manager staged;
  staged.job = [&staged] {
    staged.publish(std::chrono::hours(24 * 6));
    return quillmere::error();
  };
  auto ctx = quillmere::context::with_cancel(quillmere::context::background());
  ASSERT_FALSE(staged.manager->prepare(ctx));
  auto identity = std::make_shared<quillmere::fileIdentity>(staged.manager->identityPath(), staged.manager->identityPath(), "203.0.113.10");
  ASSERT_TRUE(identity->reload());
  staged.manager->listening(identity);

  std::vector<std::string> states;
  for (const auto &report : staged.reports) {
    states.push_back(report.State);
  }
  EXPECT_EQ(states, (std::vector<std::string> {"detecting", "enrolling", "starting", "ready"})) << "an assigned IP is still announced";
  EXPECT_EQ(staged.reports[1].Origin, "https://203.0.113.10:8443");
  EXPECT_EQ(staged.reports[2].Message, "Trusted certificate obtained. Starting browser HTTPS and HTTP/3 listeners.");
  EXPECT_FALSE(staged.reports[2].ExpiresAt.empty());
  EXPECT_EQ(staged.reports[3].Message, "Trusted HTTPS is ready. Certificate renewal is automatic while the Host is running.");

  // A failed renewal while the identity still serves: ready, with the retry announced.
  staged.job = [] { return quillmere::error("authority unreachable"); };
  auto [usable, delay] = staged.manager->attempt(ctx);
  EXPECT_TRUE(usable);
  const auto &retrying = staged.reports.back();
  EXPECT_EQ(retrying.State, "ready");
  EXPECT_EQ(retrying.Message,
            "HTTPS setup/renewal will retry automatically. Check inbound TCP 80, outbound HTTPS, the system clock and Host logs.");
  EXPECT_FALSE(retrying.RetryAt.empty());
  EXPECT_GE(delay, 50s);
  EXPECT_LE(delay, 61s);

  staged.job = [] { return quillmere::error(); };
  staged.manager->attempt(ctx);
  EXPECT_EQ(staged.reports.back().Message, "Trusted HTTPS is ready. Certificate renewal is automatic while the Host is running.");
  EXPECT_TRUE(staged.reports.back().RetryAt.empty());
}

TEST(AutomaticHTTPS, RefusedIdentitiesAndRetryDelays) {
  staged_manager staged;
  staged.detect();
  auto ctx = quillmere::context::with_cancel(quillmere::context::background());
  // Eight days: trusted, but never served.
  staged.job = [&staged] {
    staged.publish(std::chrono::hours(24 * 8));
    return quillmere::error();
  };
  auto [usable, delay] = staged.manager->attempt(ctx);
  EXPECT_FALSE(usable);
  EXPECT_EQ(staged.reports.back().State, "retrying");

  // Ten minutes left and a job that keeps failing with a later saved retry time.
  staged.publish(std::chrono::seconds(3600 + 600));
  std::ofstream(staged.manager->directory() + "/account.json")
    << R"({"version":1,"ip":"203.0.113.10","directory":")" + staged.manager->directoryURL +
         R"(","next_attempt":")" + quillmere::rfc3339(quillmere::wall_clock::now() + 2h) + R"("})";
  staged.job = [] { return quillmere::error("still down"); };
  auto identity = std::make_shared<quillmere::fileIdentity>(staged.manager->identityPath(), staged.manager->identityPath(), "203.0.113.10");
  ASSERT_TRUE(identity->reload());
  staged.manager->listening(identity);
  std::tie(usable, delay) = staged.manager->attempt(ctx);
  EXPECT_TRUE(usable);
  EXPECT_LE(delay, 10min);
  EXPECT_GE(delay, 9min);
  EXPECT_EQ(staged.reports.back().RetryAt.substr(0, 10), quillmere::rfc3339(quillmere::wall_clock::now() + 2h).substr(0, 10));
}

namespace {

  // An HTTPS echo service that answers each lookup as the test says.
  struct echo_service {
    gateway_test::issued_pair identity;
    scratch dir;
    std::unique_ptr<httpkit::Server<httpkit::tls_socket>> server;
    std::thread thread;
    std::uint16_t port = 0;
    int status = 200;
    std::string body;
    std::string location;

    echo_service() {
      gateway_test::certificate_request request;
      request.ips = {"127.0.0.1"};
      identity = gateway_test::make_certificate(request);
      std::ofstream(dir.path("cert.pem")) << identity.certificate_pem;
      std::ofstream(dir.path("key.pem")) << identity.key_pem;
      server = std::make_unique<httpkit::Server<httpkit::tls_socket>>(dir.path("cert.pem"), dir.path("key.pem"));
      server->settings.bind_address = "127.0.0.1";
      server->settings.port = 0;
      server->default_routes["GET"] = [this](auto response, auto) {
        httpkit::header_map headers;
        if (!location.empty()) {
          headers.emplace("Location", location);
        }
        response->write_reply(status, body, headers);
      };
      std::promise<std::uint16_t> started;
      thread = std::thread([this, &started] { server->start([&started](std::uint16_t bound) { started.set_value(bound); }); });
      port = started.get_future().get();
    }
    ~echo_service() {
      server->shut_down();
      thread.join();
    }
  };

}  // namespace

// A report may quote a path (the state directory, named after the host's
// configuration directory) that is not UTF-8: the record still goes out,
// U+FFFD where the text is not UTF-8, instead of ending the gateway.
TEST(HostingStatus, AReportOfTextThatIsNotUtf8StillReachesTheHost) {
  gateway_test::bridge_stub bridge([](const std::string &) { return gateway_test::bridge_stub::framed(R"({"ok":true})"); });
  quillmere::hostingStatus status;
  status.State = "error";
  status.Message = "mkdir /home/caf\xE9/state: permission denied";
  quillmere::reportHostingStatus(quillmere::context::background(), bridge.address(), "instance", "token", status);
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_EQ(bridge.requests().front(), std::string(R"({"op":"https_status","instance":"instance","status_token":"token",)") +
                                         R"("status":{"state":"error","message":"mkdir /home/caf)" + "\xEF\xBF\xBD" +
                                         R"(/state: permission denied"}})");
}

TEST(PublicIP, LookupAnswersTable) {
  echo_service echo;
  environment_guard roots("QUILLMERE_BROWSER_ACME_ROOTS", echo.dir.path("cert.pem"));
  environment_guard url("QUILLMERE_BROWSER_PUBLIC_IP_URL", "https://127.0.0.1:" + std::to_string(echo.port) + "/");
  struct lookup_case {
    int status;
    std::string body;
    std::string location;
    std::string result;  // an IP, or the error text
  };
  const std::string invalid = "public IP lookup returned an invalid response";
  for (const auto &c : std::vector<lookup_case> {
         {200, "203.0.113.7\n", "", "203.0.113.7"},
         {200, " 2001:db8::7 ", "", "2001:db8::7"},
         {200, std::string(64 - 11, ' ') + "203.0.113.7", "", "203.0.113.7"},
         {200, std::string(65 - 11, ' ') + "203.0.113.7", "", invalid},
         {200, std::string(300, ' '), "", invalid},
         {204, "", "", invalid},
         {500, "203.0.113.7", "", invalid},
         {302, "", "https://127.0.0.1:1/", "public IP lookup failed; check outbound HTTPS or specify the assigned public IP"},
         {200, "192.168.1.5", "", "no usable public IP detected; specify the Host's assigned public IP"},
         {200, "100.64.0.9", "", "no usable public IP detected; specify the Host's assigned public IP"},
         {200, "169.254.0.9", "", "no usable public IP detected; specify the Host's assigned public IP"},
       }) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    echo.status = c.status;
    echo.body = c.body;
    echo.location = c.location;
    auto found = quillmere::discoverPublicIP(quillmere::context::background());
    EXPECT_EQ(found ? *found : found.failure().text(), c.result);
  }
  environment_guard gone("QUILLMERE_BROWSER_PUBLIC_IP_URL", "https://127.0.0.1:1/");
  EXPECT_EQ(quillmere::discoverPublicIP(quillmere::context::background()).failure().text(),
            "public IP lookup failed; check outbound HTTPS or specify the assigned public IP");
}
