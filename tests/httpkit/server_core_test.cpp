// Start, shut-down, restart and destruction of a server; endpoints of requests.
#include "httpkit/server.h"
#include "raw_client.h"
#include "server_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sys/socket.h>

using http_server = httpkit::Server<httpkit::tcp_socket>;
using namespace std::chrono_literals;

namespace {

  // Looks at the listening socket between bind and listen.
  class inspecting_server: public http_server {
  public:
    std::uint16_t port_after_bind = 0;
    int reuse_option = -1;

  protected:
    void after_bind() override {
      port_after_bind = acceptor->local_endpoint().port();
      socklen_t size = sizeof(reuse_option);
      ::getsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEADDR, &reuse_option, &size);
    }
  };

  // Holds the loop's thread inside the first connection's accept completion,
  // where the server starts its next accept: the new socket is set up there
  // and the completion is not over yet.
  class accept_holding_server: public http_server {
  public:
    bool wait_until_holding() {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, 30s, [this] { return holding_; });
    }

    void release() {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }

  protected:
    void start_accept() override {
      if (accepts_started_++ == 1) {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      http_server::start_accept();
    }

  private:
    int accepts_started_ = 0;  // the loop's thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
  };

  void add_hello(http_server &server) {
    server.routes["^/hello$"]["GET"] = [](auto response, auto) { response->write_reply(200, "hello"); };
  }

  std::string fetch_hello(std::uint16_t port) {
    test_support::raw_client client(port);
    client.send("GET /hello HTTP/1.1\r\n\r\n");
    auto reply = client.read_reply();
    return reply ? reply->body : "<no reply>";
  }

}  // namespace

TEST(ServerCore, PortZeroIsChosenBySystemAndSeenByAfterBind) {
  for (bool reuse : {true, false}) {
    inspecting_server server;
    server.settings.reuse_address = reuse;
    add_hello(server);
    test_support::server_thread running(server);
    EXPECT_NE(running.port(), 0);
    EXPECT_EQ(server.port_after_bind, running.port());
    EXPECT_EQ(server.reuse_option != 0, reuse);
    EXPECT_EQ(fetch_hello(running.port()), "hello");
  }
}

TEST(ServerCore, StartFailuresAreThrownNamingTheStep) {
  http_server first;
  test_support::server_thread running(first);

  http_server second;
  second.settings.port = running.port();
  second.settings.bind_address = "127.0.0.1";
  bool started = false;
  try {
    second.start([&started](std::uint16_t) { started = true; });
    FAIL() << "start did not throw";
  }
  catch (const boost::system::system_error &error) {
    EXPECT_EQ(error.code(), boost::asio::error::address_in_use);
    EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos);
  }
  EXPECT_FALSE(started);
  second.shut_down();

  http_server not_an_address;
  not_an_address.settings.bind_address = "localhost";
  EXPECT_THROW(not_an_address.start(), boost::system::system_error);
  EXPECT_FALSE(not_an_address.event_loop);
}

TEST(ServerCore, ShutDownIsHarmlessBeforeStartAndTwice) {
  http_server server;
  server.shut_down();
  add_hello(server);
  {
    test_support::server_thread running(server);
    EXPECT_EQ(fetch_hello(running.port()), "hello");
  }
  server.shut_down();
}

TEST(ServerCore, StartsAgainAfterShutDown) {
  http_server server;
  add_hello(server);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    test_support::server_thread running(server);
    EXPECT_EQ(fetch_hello(running.port()), "hello");
  }
}

TEST(ServerCore, ShutDownClosesOpenConnections) {
  http_server server;
  add_hello(server);
  server.settings.request_timeout_seconds = 0;
  std::optional<test_support::raw_client> idle;
  {
    test_support::server_thread running(server);
    idle.emplace(running.port());
    idle->send("GET /hello HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(idle->read_reply());
  }
  EXPECT_TRUE(idle->closes_within(10s));
}

// A shut-down from another thread must not touch the sockets while the loop's
// thread is inside a completion: there the accepted socket is being set up.
TEST(ServerCore, AShutDownFromAnotherThreadWaitsForTheRunningCompletion) {
  accept_holding_server server;
  add_hello(server);
  test_support::server_thread running(server);
  test_support::raw_client client(running.port());
  ASSERT_TRUE(server.wait_until_holding());

  auto stopped = std::async(std::launch::async, [&server] { server.shut_down(); });
  bool returned_while_held = stopped.wait_for(500ms) == std::future_status::ready;
  server.release();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(returned_while_held);
  EXPECT_TRUE(client.closes_within(10s));
}

TEST(ServerCore, EventLoopsOwnedByOthersAndExtraWorkers) {
  http_server outside;
  add_hello(outside);
  outside.event_loop = std::make_shared<boost::asio::io_context>();
  outside.settings.bind_address = "127.0.0.1";
  std::atomic<std::uint16_t> port = 0;
  outside.start([&port](std::uint16_t bound) { port = bound; });  // returns at once
  std::thread loop([&outside] { outside.event_loop->run(); });
  while (port == 0) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fetch_hello(port), "hello");
  // Its owner knows which thread runs the loop and shuts the server down there.
  std::promise<void> shut;
  boost::asio::post(*outside.event_loop, [&] {
    outside.shut_down();
    shut.set_value();
  });
  shut.get_future().wait();
  outside.event_loop->stop();
  loop.join();

  http_server workers;
  add_hello(workers);
  workers.settings.worker_thread_count = 3;
  test_support::server_thread running(workers);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(fetch_hello(running.port()), "hello");
  }
}

TEST(ServerCore, RequestEndpointsFollowTheConnection) {
  http_server server;
  std::promise<std::shared_ptr<http_server::Request>> kept;
  std::promise<std::pair<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint>> seen;
  server.routes["^/who$"]["GET"] = [&](auto response, auto request) {
    seen.set_value({request->peer_endpoint(), request->host_endpoint()});
    kept.set_value(request);
    response->write_reply(200, "you");
    response->close_connection_after_response = true;
  };
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  client.send("GET /who HTTP/1.1\r\n\r\n");
  client.read_until_closed();
  auto [peer, host] = seen.get_future().get();
  sockaddr_in local {};
  socklen_t size = sizeof(local);
  ::getsockname(client.descriptor(), reinterpret_cast<sockaddr *>(&local), &size);
  EXPECT_EQ(peer.port(), ntohs(local.sin_port));
  EXPECT_EQ(peer.address().to_string(), "127.0.0.1");
  EXPECT_EQ(host.port(), running.port());

  auto request = kept.get_future().get();
  std::promise<boost::asio::ip::tcp::endpoint> after_close;
  // Posted behind the reply's completion, when the connection has been released.
  boost::asio::post(*server.event_loop, [&] { after_close.set_value(request->peer_endpoint()); });
  auto gone = after_close.get_future().get();
  EXPECT_EQ(gone, boost::asio::ip::tcp::endpoint());
}

TEST(ServerCore, AReplyHeldPastTheServerDoesNothingWhenReleased) {
  std::promise<std::shared_ptr<http_server::Response>> handed_over;
  std::shared_ptr<http_server::Response> held;
  std::optional<test_support::raw_client> client;
  {
    http_server server;
    server.routes["^/hold$"]["GET"] = [&handed_over](auto response, auto) {
      response->write_reply(200, "never sent");
      handed_over.set_value(response);
    };
    test_support::server_thread running(server);
    client.emplace(running.port());
    client->send("GET /hold HTTP/1.1\r\n\r\n");
    held = handed_over.get_future().get();
  }
  held.reset();
  EXPECT_TRUE(client->closes_within(10s));
}

TEST(ServerCore, RoutePatternsSortByTheirText) {
  std::map<httpkit::route_pattern, int> table;
  for (const char *text : {"^/api/vms/isos/upload$", "^/api/vms/isos/(.+)$", "^/a", "^/a$", "^/\xC3\xA9"}) {
    table.emplace(text, 0);
  }
  std::vector<std::string> order;
  for (const auto &[pattern, unused] : table) {
    order.push_back(pattern.source());
  }
  EXPECT_EQ(order, (std::vector<std::string> {"^/a", "^/a$", "^/api/vms/isos/(.+)$", "^/api/vms/isos/upload$", "^/\xC3\xA9"}));
}
