#include "foundation/handler_failures.h"
#include "foundation/route_guard.h"
#include "foundation/supervised_server.h"
#include "raw_client.h"
#include "server_thread.h"
#include "supervision_fixture.h"
#include "support/log_capture.h"

#include <httpkit/server.h>

using namespace std::chrono_literals;

namespace {

  using guarded_server = host_supervision::server<httpkit::Server<httpkit::tcp_socket>>;

  class RouteGuard: public HostSupervision {
  protected:
    // A few routes of each kind: allow-listed, allow-listed once the core
    // listeners are up, not allow-listed, and the default route.
    void add_routes(guarded_server &server) {
      auto ok = [](std::shared_ptr<guarded_server::Response> response, std::shared_ptr<guarded_server::Request>) {
        response->write_reply(200, "served");
      };
      server.routes["^/$"]["GET"] = ok;
      server.routes["^/apps$"]["GET"] = ok;
      server.routes["^/api/password$"]["POST"] = ok;
      server.routes["^/api/config$"]["GET"] = ok;
      server.default_routes["GET"] = ok;
    }

    struct exchange {
      std::optional<test_support::http_reply> reply;
      bool closed_after_reply = false;
    };

    // One keep-alive request; the guard's reply also closes the connection,
    // which only a 503 reply waits for (a served one stays open).
    static exchange request(std::uint16_t port, const std::string &method, const std::string &path) {
      test_support::raw_client client {port};
      client.send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      exchange result;
      result.reply = client.read_reply();
      bool refused = result.reply && result.reply->status_line.starts_with("HTTP/1.1 503");
      result.closed_after_reply = refused && client.closes_within(5s);
      return result;
    }

    static void expect_initializing(const exchange &answer, const std::string &what) {
      auto &reply = answer.reply;
      ASSERT_TRUE(reply) << what;
      EXPECT_EQ(reply->status_line.substr(0, 12), "HTTP/1.1 503") << what;
      EXPECT_EQ(reply->body, "Initializing\n") << what;
      auto header = [&](const char *name) {
        auto found = reply->headers.find(name);
        return found == reply->headers.end() ? std::string {} : found->second;
      };
      EXPECT_EQ(header("Retry-After"), "1") << what;
      EXPECT_EQ(header("Content-Type"), "text/plain") << what;
      EXPECT_TRUE(answer.closed_after_reply) << what;
    }

    static void expect_served(const exchange &answer, const std::string &what) {
      ASSERT_TRUE(answer.reply) << what;
      EXPECT_EQ(answer.reply->body, "served") << what;
    }

    void mark_core_listeners_up() {
      for (int offset : {-5, 0, 1, 21}) {
        host_supervision::mark_listener_listening(config::host.port + offset);
      }
    }
  };

  TEST_F(RouteGuard, WebUiAllowListBeforeReadiness) {
    ASSERT_TRUE(host_supervision::begin());
    guarded_server server;
    add_routes(server);
    host_supervision::guard_routes(server, true);
    test_support::server_thread running {server};
    auto port = running.port();

    expect_served(request(port, "GET", "/"), "GET /");
    expect_served(request(port, "GET", "/api/config"), "GET /api/config");
    expect_initializing(request(port, "GET", "/apps"), "GET /apps");
    expect_initializing(request(port, "GET", "/no/such/page"), "default route");
    expect_initializing(request(port, "POST", "/api/password"), "POST /api/password before the listeners");
    mark_core_listeners_up();
    expect_served(request(port, "POST", "/api/password"), "POST /api/password with the listeners up");

    host_supervision::report_application_ready(true);
    expect_served(request(port, "GET", "/apps"), "GET /apps when ready");
    expect_served(request(port, "GET", "/no/such/page"), "default route when ready");

    // Once shutdown is requested nothing is served, allow-listed or not.
    shutdown_->set(true);
    expect_initializing(request(port, "GET", "/"), "GET / after shutdown");
    expect_initializing(request(port, "GET", "/apps"), "GET /apps after shutdown");
  }

  TEST_F(RouteGuard, WithoutTheAllowListEveryRouteWaitsForReadiness) {
    ASSERT_TRUE(host_supervision::begin());
    mark_core_listeners_up();
    guarded_server server;
    add_routes(server);
    host_supervision::guard_routes(server, false);
    test_support::server_thread running {server};

    for (auto path : {"/", "/api/config", "/apps", "/elsewhere"}) {
      expect_initializing(request(running.port(), "GET", path), path);
    }
    host_supervision::report_application_ready(true);
    expect_served(request(running.port(), "GET", "/"), "GET / when ready");
  }

  TEST_F(RouteGuard, AllowListIsExact) {
    using host_supervision::route_allowed_while_initializing;
    EXPECT_TRUE(route_allowed_while_initializing("^/assets\\/.+$", "GET"));
    EXPECT_TRUE(route_allowed_while_initializing("^/api/restart$", "POST"));
    EXPECT_FALSE(route_allowed_while_initializing("^/api/restart$", "GET"));
    EXPECT_FALSE(route_allowed_while_initializing("^/api/config", "GET"));
    EXPECT_FALSE(route_allowed_while_initializing("^/images/qlmlogo.svg$", "GET"));
  }

  TEST_F(RouteGuard, ShutdownBetweenBindAndListenStopsTheStart) {
    guarded_server server;
    server.settings.port = 0;
    server.settings.bind_address = "127.0.0.1";
    shutdown_->set(true);
    log_capture log;
    try {
      server.start();
      FAIL() << "the start went on";
    } catch (const boost::system::system_error &error) {
      EXPECT_EQ(error.code().value(), ECANCELED);
    }
    EXPECT_TRUE(log.contains("Info: TCP bound [127.0.0.1]:"));
    EXPECT_FALSE(log.contains("TCP listening"));
  }

  // The client gets the framework's 500; the log says which request failed
  // and why, in the words of the exception, clipped as text from outside.
  TEST(HandlerFailures, AreLoggedWithTheRequestAndTheReason) {
    httpkit::Server<httpkit::tcp_socket> server;
    server.settings.port = 0;
    server.settings.bind_address = "127.0.0.1";
    server.routes["^/api/broken$"]["GET"] = [](auto, auto) { throw std::runtime_error("no reply for\nyou"); };
    log_handler_failures(server, "Web UI");
    log_capture log;
    test_support::server_thread running(server);
    test_support::raw_client client {running.port()};
    client.send("GET /api/broken HTTP/1.1\r\nHost: x\r\n\r\n");
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status_line.substr(0, 12), "HTTP/1.1 500");
    EXPECT_EQ(log.count("Error: Web UI: [GET /api/broken] failed: no reply for\\x0ayou"), 1) << log.text();
  }

}  // namespace
