#include "httpkit/server.h"
#include "raw_client.h"
#include "server_thread.h"

#include <gtest/gtest.h>

TEST(Smoke, Get) {
  httpkit::Server<httpkit::tcp_socket> server;
  server.routes["^/x$"]["GET"] = [](auto response, auto request) {
    response->write_reply(200, "hi " + request->query_string);
  };
  test_support::server_thread running(server);
  test_support::raw_client client(running.port());
  client.send("GET /x?a=1 HTTP/1.1\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->body, "hi a=1");
}
