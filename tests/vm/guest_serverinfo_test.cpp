// The guest serverinfo probe: the documents it accepts, and the answers of
// a TLS server written in Python, of a silent peer and of nobody at all.

#include "support/tls_answer_server.h"
#include "vm/guest_serverinfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

  namespace fs = std::filesystem;

  std::string document(const std::string &uniqueid = "4F1E2D", const std::string &appversion = "7.1.431.-1") {
    return "<root status_code=\"200\"><hostname>guest</hostname><uniqueid>" + uniqueid + "</uniqueid><appversion>" +
           appversion + "</appversion></root>";
  }

  bool parses(const std::string &body) {
    try {
      return vm::parse_guest_serverinfo(body);
    } catch (const std::exception &) {
      return false;
    }
  }

  TEST(GuestServerinfoDocument, Table) {
    struct row {
      const char *name;
      std::string body;
      bool accepted;
    };
    const row rows[] = {
      {"plain", document(), true},
      {"byte-order mark", "\xEF\xBB\xBF" + document(), true},
      {"declaration and comments first", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- x -->\n" + document(), true},
      {"document type", "<!DOCTYPE root>" + document(), false},
      {"entity text inside a comment", "<!-- <!ENTITY x 'y'> -->" + document(), false},
      {"status 201", "<root status_code=\"201\"><uniqueid>a</uniqueid><appversion>1</appversion></root>", false},
      {"status with a blank", "<root status_code=\"200 \"><uniqueid>a</uniqueid><appversion>1</appversion></root>", false},
      {"two status attributes",
       "<root status_code=\"200\" status_code=\"200\"><uniqueid>a</uniqueid><appversion>1</appversion></root>", false},
      {"another root name", "<reply status_code=\"200\"><uniqueid>a</uniqueid><appversion>1</appversion></reply>", false},
      {"two top-level elements", document() + "<root/>", false},
      {"uniqueid of 256 bytes", document(std::string(256, 'a')), true},
      {"uniqueid of 257 bytes", document(std::string(257, 'a')), false},
      {"appversion of 64 bytes", document("a", std::string(64, '1')), true},
      {"appversion of 65 bytes", document("a", std::string(65, '1')), false},
      {"blank uniqueid", document(" \t\r\n"), false},
      {"nested element", document("a<b/>"), false},
      {"comment beside the text", document("a<!-- c -->b"), true},
      {"CDATA text", document("<![CDATA[abc]]>"), true},
      {"reference translated before counting", document(std::string(255, 'a') + "&amp;"), true},
      {"attribute on uniqueid",
       "<root status_code=\"200\"><uniqueid x=\"1\">a</uniqueid><appversion>1</appversion></root>", false},
      {"uniqueid twice", "<root status_code=\"200\"><uniqueid>a</uniqueid><uniqueid>b</uniqueid><appversion>1</appversion></root>",
       false},
      {"appversion missing", "<root status_code=\"200\"><uniqueid>a</uniqueid></root>", false},
      {"mismatched closing tag", "<root status_code=\"200\"><uniqueid>a</uniqueidx><appversion>1</appversion></root>", false},
      {"NUL byte", document() + std::string {"\0", 1}, false},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(parses(r.body), r.accepted);
    }
  }

  TEST(GuestServerinfoDocument, WriteCallbackStopsOneBytePastTheLimit) {
    std::string buffer(65535, 'x');
    char byte = 'y';
    EXPECT_EQ(vm::curl_write_bounded(&byte, 1, 1, &buffer), 1u);
    EXPECT_EQ(vm::curl_write_bounded(&byte, 1, 1, &buffer), 0u);
    EXPECT_EQ(vm::curl_write_bounded(&byte, 0, 1, &buffer), 0u);
    EXPECT_EQ(buffer.size(), 65536u);
  }

  TEST(GuestServerinfoProbe, AnswersOfATlsServer) {
    test_support::tls_answer_server server;
    ASSERT_GT(server.port(), 0);
    auto body_of = [](std::size_t size) {
      auto doc = document();
      // Padding in a comment keeps the document valid at any size.
      return doc + "<!--" + std::string(size - doc.size() - 7, 'p') + "-->";
    };
    struct row {
      const char *name;
      std::string status;
      std::string body;
      std::string headers;
      bool accepted;
    };
    const row rows[] = {
      {"valid document, unverifiable certificate", "200 OK", document(), "", true},
      {"404", "404 Not Found", document(), "", false},
      {"redirect", "302 Found", "", "Location: https://127.0.0.1:1/serverinfo\r\n", false},
      {"65536 bytes", "200 OK", body_of(65536), "", true},
      {"65537 bytes", "200 OK", body_of(65537), "", false},
      {"invalid document", "200 OK", "<root status_code=\"200\"/>", "", false},
    };
    for (const auto &r : rows) {
      SCOPED_TRACE(r.name);
      server.answer(r.status, r.body, r.headers);
      EXPECT_EQ(vm::probe_guest_serverinfo("127.0.0.1", static_cast<std::uint32_t>(server.port()), 5000), r.accepted);
    }
  }

  TEST(GuestServerinfoProbe, SilentPeerAndNobody) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    auto port = ntohs(address.sin_port);
    // The kernel completes the connection; nobody ever answers on it.
    EXPECT_FALSE(vm::probe_guest_serverinfo("127.0.0.1", port, 300));
    ::close(listener);
    // Now the port refuses.
    EXPECT_FALSE(vm::probe_guest_serverinfo("127.0.0.1", port, 300));
  }

  TEST(GuestServerinfoProbe, BadArgumentsSendNothing) {
    // None of these may even connect to the listener.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    auto port = ntohs(address.sin_port);
    struct row {
      std::string address;
      std::uint32_t port;
      std::int64_t timeout;
    };
    const row rows[] = {
      {"127.0.0.256", port, 500}, {"::1", port, 500}, {"localhost", port, 500}, {"", port, 500},
{"127.0.0.1", 0, 500}, {"127.0.0.1", 65536, 500}, {"127.0.0.1", port, 0},
      {std::string {"127.0.0.1\0", 10}, port, 500},
    };
    for (const auto &r : rows) {
      EXPECT_FALSE(vm::probe_guest_serverinfo(r.address, r.port, r.timeout)) << r.address;
    }
    // Nothing is waiting to be accepted.
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    ::close(listener);
  }

}  // namespace
