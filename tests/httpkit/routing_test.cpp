// Routes by method and expression, tried in the order of their texts.
#include "httpkit/server.h"
#include "raw_client.h"
#include "server_thread.h"

#include <gtest/gtest.h>

using http_server = httpkit::Server<httpkit::tcp_socket>;
using namespace std::chrono_literals;

namespace {

  // Each handler answers with its own name, so a reply tells which route ran.
  http_server::route_handler answer(std::string name) {
    return [name](std::shared_ptr<http_server::Response> response, std::shared_ptr<http_server::Request> request) {
      std::string captures;
      for (std::size_t i = 1; i < request->route_match.size(); ++i) {
        captures += "|" + request->route_match[i].str();
      }
      response->write_reply(200, name + captures);
    };
  }

  std::string body_for(std::uint16_t port, const std::string &request_text) {
    test_support::raw_client client(port);
    client.send(request_text);
    auto reply = client.read_reply();
    return reply ? reply->body : "<no reply>";
  }

}  // namespace

TEST(Routing, PrecedenceByMethodAndPatternOrder) {
  http_server server;
  server.routes["^/api/vms/isos/(.+)$"]["GET"] = answer("iso by name");
  server.routes["^/api/vms/isos/upload$"]["GET"] = answer("upload");
  server.routes["^/api/vms/isos/upload$"]["POST"] = answer("upload post");
  server.routes["^/only-post$"]["POST"] = answer("only post");
  server.routes["^/a"]["GET"] = answer("prefix only");
  server.routes["^/a$"]["GET"] = answer("exact a");
  server.default_routes["GET"] = answer("default get");
  test_support::server_thread running(server);

  const std::pair<const char *, const char *> cases[] = {
    // "(" sorts before "u", so the capture pattern is tried first.
    {"GET /api/vms/isos/upload HTTP/1.1\r\n\r\n", "iso by name|upload"},
    // The capture pattern has no POST handler: the search goes on.
    {"POST /api/vms/isos/upload HTTP/1.1\r\n\r\n", "upload post"},
    // A pattern that lacks the method does not stop the search; the default answers.
    {"GET /only-post HTTP/1.1\r\n\r\n", "default get"},
    // Both match "/a"; a text that is a prefix of another is tried first.
    {"GET /a HTTP/1.1\r\n\r\n", "prefix only"},
    // The whole path must match: "^/a" covers only part of "/ab".
    {"GET /ab HTTP/1.1\r\n\r\n", "default get"},
    // The query is not part of what the patterns see.
    {"GET /a?x=/api HTTP/1.1\r\n\r\n", "prefix only"},
    // Paths are matched raw, without decoding.
    {"GET /api/vms/isos/a%20b HTTP/1.1\r\n\r\n", "iso by name|a%20b"},
  };
  for (const auto &[request_text, expected] : cases) {
    SCOPED_TRACE(request_text);
    EXPECT_EQ(body_for(running.port(), request_text), expected);
  }
}

TEST(Routing, AnUnknownMethodOrPathIsClosedWithoutReply) {
  http_server server;
  server.routes["^/x$"]["GET"] = answer("x");
  test_support::server_thread running(server);

  for (const char *request_text : {"DELETE /x HTTP/1.1\r\n\r\n", "GET /y HTTP/1.1\r\n\r\n", "get /x HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request_text);
    test_support::raw_client client(running.port());
    client.send(request_text);
    EXPECT_TRUE(client.closes_within(10s));
  }
}

TEST(Routing, AVeryLongPathSkipsThePatternsInsteadOfExhaustingTheStack) {
  http_server server;
  server.routes["^/files/(.+)$"]["GET"] = answer("file");
  server.default_routes["GET"] = answer("default get");
  test_support::server_thread running(server);

  EXPECT_EQ(body_for(running.port(), "GET /files/" + std::string(4000, 'a') + " HTTP/1.1\r\n\r\n"), "file|" + std::string(4000, 'a'));
  EXPECT_EQ(body_for(running.port(), "GET /files/" + std::string(60000, 'a') + " HTTP/1.1\r\n\r\n"), "default get");
}

TEST(Routing, QueryArgumentsReachTheHandlerDecoded) {
  http_server server;
  server.routes["^/launch$"]["GET"] = [](auto response, auto request) {
    auto arguments = httpkit::parse_query_string(request->query_string);
    auto value = [&](const char *name) {
      auto it = arguments.find(name);
      return it == arguments.end() ? std::string("-") : it->second;
    };
    response->write_reply(200, value("app") + "," + value("mode") + "," + value("missing"));
  };
  test_support::server_thread running(server);
  EXPECT_EQ(body_for(running.port(), "GET /launch?app=My+Game%21&mode=a=b&app2 HTTP/1.1\r\n\r\n"), "My Game!,a=b,-");
}

TEST(Routing, InvalidPatternThrowsAtRegistration) {
  http_server server;
  EXPECT_THROW(server.routes["^/x(["]["GET"] = answer("never"), std::regex_error);
}
