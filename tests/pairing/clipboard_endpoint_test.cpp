// "/api/clipboard/v1" on the pairing HTTPS server: the header hook's framing
// check, the route's own refusals, and envelopes up to 1 MiB of text reaching
// the clipboard service although the server buffers far less for its other
// routes.
#include "../transfer/clipboard_test_envelopes.h"

#include "pairing/clipboard_route.h"
#include "pairing/https_server.h"

#include "server_thread.h"
#include "tls_client.h"
#include "tls_files.h"
#include "transfer/clipboard_service.h"

#include <gtest/gtest.h>

#include <string>

namespace {

  // A server with the clipboard route and two ordinary ones for contrast. The catch-all GET route
  // would answer a GET on the clipboard path with "default route", so the 400 expected for that
  // request shows that the header hook decides before routing does.
  struct endpoint_fixture {
    pairhttp::VeltraneHTTPSServer server;

    endpoint_fixture(): server(test_support::test_tls_files().server.certificate, test_support::test_tls_files().server.key) {
      server.settings.request_buffer_limit = 64 * 1024;  // as the pairing servers have it
      server.routes["^/api/clipboard/v1$"]["POST"] = pairhttp::paste_clipboard;
      server.routes["^/other$"]["POST"] = [](auto response, auto) { response->write_reply(200, "other"); };
      server.default_routes["GET"] = [](auto response, auto) { response->write_reply(200, "default route"); };
    }
  };

  // The body's own size gives Content-Length, so the framing is consistent whatever the caller
  // passes. `extra_headers` is pasted in directly before that header and must therefore end in
  // CRLF, or be empty.
  std::string post(const std::string &path, const std::string &body, const std::string &extra_headers = "Content-Type: application/octet-stream\r\n") {
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Without a CRLF, `find` yields npos and the whole text comes back, so a truncated or empty
  // reply shows up in the failed comparison.
  std::string status_line(const std::string &received) {
    return received.substr(0, received.find("\r\n"));
  }

  // Skips the four characters of the blank line that ends the head. A reply without that line
  // gives an empty string, the same as a reply with an empty body.
  std::string body_of(const std::string &received) {
    auto end = received.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received.substr(end + 4);
  }

}  // namespace

TEST(ClipboardEndpoint, FramingIsCheckedBeforeTheBodyAndTheRouteNeedsItsContentType) {
  endpoint_fixture fixture;
  test_support::server_thread running(fixture.server);
  const std::string head = "POST /api/clipboard/v1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n";
  struct case_t {
    const char *name;
    std::string request;
    const char *status;
  };
  // The rows built from `head` declare lengths but send no body, so their answers must come from
  // the head alone. The limits are 56 bytes and 1 MiB plus 56: 55 is refused as too short, and
  // 1,048,633 (1,048,576 + 57) is one byte too long. The last two rows send exactly 56 bytes, pass
  // the framing check and so reach the route's own refusals.
  const case_t cases[] = {
    {"GET", "GET /api/clipboard/v1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"no Content-Length", head + "\r\n", "HTTP/1.1 400 Bad Request"},
    {"Content-Length 55", head + "Content-Length: 55\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"Content-Length 1,048,633", head + "Content-Length: 1048633\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
    {"Content-Length beyond 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
    {"Content-Length not decimal", head + "Content-Length: 0x40\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"two Content-Length headers", head + "Content-Length: 60\r\nContent-Length: 60\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"Transfer-Encoding", head + "Content-Length: 60\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"Content-Type with parameters", post("/api/clipboard/v1", std::string(56, 'Q'), "Content-Type: application/octet-stream; x=y\r\n"),
     "HTTP/1.1 415 Unsupported Media Type"},
    {"no service running", post("/api/clipboard/v1", "QCB1" + std::string(52, 'Q')), "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = test_support::tls_request(running.port(), c.request);
    EXPECT_EQ(status_line(exchange.received), c.status) << exchange.received;
    // The explicit zero length is checked as well because `body_of` also returns an empty string
    // for a reply whose head never ended.
    EXPECT_NE(exchange.received.find("Content-Length: 0\r\n"), std::string::npos) << exchange.received;
    EXPECT_EQ(body_of(exchange.received), "");
  }
}

TEST(ClipboardEndpoint, AnEnvelopeOfAMebibyteReachesTheServiceAndItsReceiptComesBack) {
  endpoint_fixture fixture;
  test_support::server_thread running(fixture.server);
  auto service = clipboard::start_service();
  auto owner = service->open_session(clipboard_test::secret, clipboard_test::session_id('e'));
  ASSERT_TRUE(owner && owner->activate());

  // 1 << 20 is 1,048,576 characters, sixteen times the fixture's 64 KiB buffer limit, so a 200 is
  // possible only if the limit was raised for this route.
  auto exchange = test_support::tls_request(running.port(), post("/api/clipboard/v1", clipboard_test::seal_request(*owner, 1, std::string(1 << 20, 't'))));
  EXPECT_EQ(status_line(exchange.received), "HTTP/1.1 200 OK");
  EXPECT_NE(exchange.received.find("Cache-Control: no-store\r\n"), std::string::npos);
  auto receipt = clipboard_test::open_receipt(*owner, body_of(exchange.received));
  ASSERT_TRUE(receipt);
  // No helper lies beside this test: the text was taken, the desktop unsupported.
  EXPECT_EQ(receipt->sequence, 1u);
  EXPECT_EQ(receipt->status, static_cast<int>(clipboard::receipt_status::unsupported));

  // The larger buffer was for that request only. The head alone says so: a
  // body the server refuses early could meet a closed connection instead.
  auto other = test_support::tls_request(running.port(), "POST /other HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(70 * 1024) + "\r\n\r\n");
  // 70 * 1024 is 71,680 bytes, above the ordinary 65,536 but far below what the clipboard route
  // has just accepted on the same server.
  EXPECT_EQ(status_line(other.received), "HTTP/1.1 413 Payload Too Large");
  // The service is started and stopped through free functions, outside the fixture. Left running,
  // it would change the answer of the "no service running" row when that test runs later in the
  // same process.
  clipboard::stop_service();
}
