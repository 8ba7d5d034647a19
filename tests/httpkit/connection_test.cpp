// Keep-alive, pipelining and the per-connection time-outs on real loopback connections.
#include "httpkit/server.h"
#include "raw_client.h"
#include "server_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

using http_server = httpkit::Server<httpkit::tcp_socket>;
using namespace std::chrono_literals;

namespace {

  // Registered before server_thread takes over the server, so no route is added while requests are
  // being matched.
  void add_echo_routes(http_server &server) {
    server.routes["^/a$"]["GET"] = [](auto response, auto) { response->write_reply(200, "a"); };
    server.routes["^/b$"]["GET"] = [](auto response, auto) { response->write_reply(200, "b"); };
    // Drains the request's content stream to its end, so the same handler proves that a body sized
    // by Content-Length and a chunked one reach a handler as the same plain bytes.
    server.routes["^/echo$"]["POST"] = [](auto response, auto request) {
      response->write_reply(200, std::string(std::istreambuf_iterator<char>(request->content), {}));
    };
    // The flag is set after the reply is written, so the reply still has its Content-Length and
    // the client can read it whole before it waits for the close.
    server.routes["^/closing$"]["GET"] = [](auto response, auto) {
      response->write_reply(200, "bye");
      response->close_connection_after_response = true;
    };
  }

}  // namespace

TEST(KeepAlive, ConnectionHeaderVersionAndReplyFlag) {
  http_server server;
  add_echo_routes(server);
  // Declared after the server, so it is destroyed first and the server outlives the thread that
  // runs it.
  test_support::server_thread running(server);

  struct keep_case {
    const char *request_text;
    bool keep;
  };
  // The last three rows hold the subtle rules: the header value is matched in any letter case, a
  // token list such as "keep-alive, Upgrade" leaves the choice to the version, and a handler's
  // close flag beats a client's keep-alive.
  const keep_case cases[] = {
    {"GET /a HTTP/1.1\r\n\r\n", true},
    {"GET /a HTTP/1.0\r\n\r\n", false},
    {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    {"GET /a HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", false},
    {"GET /a HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n", true},
    {"GET /closing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request_text);
    test_support::raw_client client(running.port());
    client.send(c.request_text);
    ASSERT_TRUE(client.read_reply());
    // A second request answered on the same socket proves the connection was kept. For the other
    // cases, 10 s is only an upper bound on the wait for the close.
    if (c.keep) {
      client.send("GET /b HTTP/1.1\r\n\r\n");
      auto second = client.read_reply();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "b");
    }
    else {
      EXPECT_TRUE(client.closes_within(10s));
    }
  }
}

TEST(KeepAlive, PipelinedRequestsInOneSegmentAreAllAnswered) {
  http_server server;
  add_echo_routes(server);
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  // All four requests go out in one send, so bytes read past the end of one request must be kept
  // for the next. The chunked body ends at its zero-size chunk and the empty line after it; an
  // error of even one byte there would garble the last GET.
  client.send("GET /a HTTP/1.1\r\n\r\n"
              "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
              "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
              "GET /b HTTP/1.1\r\n\r\n");
  for (const char *expected : {"a", "hello", "abc", "b"}) {
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << expected;
    EXPECT_EQ(reply->body, expected);
  }
}

TEST(Timeouts, SilentAndIdleConnectionsAreClosed) {
  http_server server;
  add_echo_routes(server);
  // One second on the server against 15 s in the client checks leaves room for a slow machine. The
  // three clients stall at different points: before the first byte, after a finished reply, and in
  // the middle of a header line.
  server.settings.request_timeout_seconds = 1;
  test_support::server_thread running(server);

  test_support::raw_client silent(running.port());
  EXPECT_TRUE(silent.closes_within(15s));

  test_support::raw_client idle(running.port());
  idle.send("GET /a HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(idle.read_reply());
  EXPECT_TRUE(idle.closes_within(15s));

  test_support::raw_client half_head(running.port());
  half_head.send("GET /a HTTP/1.1\r\nHost:");
  EXPECT_TRUE(half_head.closes_within(15s));
}

TEST(Timeouts, ZeroMeansNoLimit) {
  http_server server;
  add_echo_routes(server);
  server.settings.request_timeout_seconds = 0;
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  // Longer than the one-second limit of the test above, so a zero taken as "expire at once" would
  // show here. The request that follows proves the connection still works and is not merely open.
  EXPECT_TRUE(client.stays_open_for(1500ms));
  client.send("GET /a HTTP/1.1\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "a");
}

TEST(Timeouts, ContentTimeoutEndsASlowBodyAndASlowHandler) {
  http_server server;
  // Assigned, tested and reset only in code that runs on the server's event loop, so it needs no
  // lock.
  std::shared_ptr<http_server::Response> held;
  server.routes["^/slow$"]["GET"] = [&held](auto response, auto) {
    held = response;  // answered only when the test lets go of it
    *response << "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
  };
  add_echo_routes(server);
  std::promise<boost::system::error_code> write_error;
  server.error_callback = [&write_error, &held](auto request, const boost::system::error_code &error) {
    // An error reported while the reply is still held is passed over. Only the failed send after
    // the release may fill the promise, because a second set_value would throw.
    if (request->path == "/slow" && !held) {
      write_error.set_value(error);
    }
  };
  server.settings.content_timeout_seconds = 1;
  test_support::server_thread running(server);

  test_support::raw_client slow_body(running.port());
  // Promises 10 bytes and sends 3, so the server is left waiting for the other 7 until the content
  // time-out ends the connection.
  slow_body.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(slow_body.closes_within(15s));

  test_support::raw_client slow_handler(running.port());
  slow_handler.send("GET /slow HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(slow_handler.closes_within(15s));
  // Letting go of the last owner is what sends the buffered reply. The connection has timed out by
  // then, so the write must fail and reach error_callback.
  boost::asio::post(*server.event_loop, [&held] { held.reset(); });
  auto result = write_error.get_future();
  ASSERT_EQ(result.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(Timeouts, AConnectionThatTimesOutWhileItsReplyIsHeldGivesBackItsDescriptor) {
  http_server server;
  std::shared_ptr<http_server::Response> held;
  server.routes["^/held$"]["GET"] = [&held](auto response, auto) { held = response; };  // never answered
  server.settings.content_timeout_seconds = 1;
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  client.send("GET /held HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.closes_within(15s));
  // Run on the server's thread, which owns the reply and its socket.
  const auto held_socket_open = [&server, &held] {
    // The promise is a local captured by reference. That works because get() blocks until the
    // posted lambda has run.
    std::promise<bool> open;
    boost::asio::post(*server.event_loop, [&open, &held] {
      open.set_value(held && held->session->connection->socket && held->session->connection->socket->lowest_layer().is_open());
    });
    return open.get_future().get();
  };
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Polled rather than checked once, as the client may see the connection end before the server
  // has released the descriptor.
  while (held_socket_open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(held_socket_open()) << "the reply still holds an open descriptor";
  boost::asio::post(*server.event_loop, [&held] { held.reset(); });
}
