// Request bodies by length and in chunks, the body limit, smuggling-shaped
// framing and the two request hooks of derived servers.
#include "httpkit/server.h"
#include "raw_client.h"
#include "server_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

  // Records what the hooks saw; can take requests over the way a file-transfer
  // server does: answering from on_request_headers, or reading the body itself.
  class hooked_server: public httpkit::Server<httpkit::tcp_socket> {
  public:
    // Guards the two lists below, which the server's thread fills while the test's thread reads
    // them.
    std::mutex mutex;
    std::vector<std::uint64_t> content_lengths;
    std::vector<boost::system::error_code> errors;

    hooked_server() {
      routes["^/echo$"]["POST"] = [](auto response, auto request) {
        response->write_reply(200, std::string(std::istreambuf_iterator<char>(request->content), {}));
      };
      // GET shares the handler, so a request without a body must echo an empty string.
      routes["^/echo$"]["GET"] = routes["^/echo$"]["POST"];
      // This text differs from the hook's answer, so a reply shows which of the two ran.
      routes["^/taken$"]["POST"] = [](auto response, auto) { response->write_reply(200, "route ran"); };
      error_callback = [this](auto, const boost::system::error_code &error) {
        std::lock_guard lock(mutex);
        errors.push_back(error);
      };
    }

    // Returns a copy, so the caller can walk it without holding the lock.
    std::vector<boost::system::error_code> recorded_errors() {
      std::lock_guard lock(mutex);
      return errors;
    }

  protected:
    // Returning true lets the framework go on with the request; false means the hook has taken it
    // over. "/taken" writes its own answer first, while "/dropped" writes nothing, so its session
    // ends and the connection closes.
    bool on_request_headers(const std::shared_ptr<Session> &session) override {
      const auto &path = session->request->path;
      if (path == "/taken") {
        write(session, [](auto response, auto) { response->write_reply(200, "hook answered"); });
        return false;
      }
      return path != "/dropped";
    }

    // Returning true means the hook reads the body itself. The length is recorded before the path
    // is looked at, so the list also shows bodies that the framework reads or refuses.
    bool on_request_content(const std::shared_ptr<Session> &session, std::uint64_t length) override {
      {
        std::lock_guard lock(mutex);
        content_lengths.push_back(length);
      }
      if (session->request->path != "/stream") {
        return false;
      }
      // The body bytes that came with the head are still in the header buffer.
      auto &head = *session->request->header_buffer;
      // The buffer may hold less or more than this body, and only the body's share is copied and
      // consumed. With a length of 12 and "first" already there, 5 bytes come from the buffer and
      // 7 from the socket.
      auto buffered = std::min<std::size_t>(head.size(), length);
      auto body = std::make_shared<std::string>(static_cast<const char *>(head.data().data()), buffered);
      head.consume(buffered);
      // The resize has to come before data() is taken for the read, as it may move the string's
      // storage.
      body->resize(length);
      // The handler holds the session and the body, so the socket and the buffer outlive this
      // function until the read completes. After a read error nothing is written.
      boost::asio::async_read(*session->connection->socket, boost::asio::buffer(body->data() + buffered, length - buffered),
                              [this, session, body](const boost::system::error_code &error, std::size_t) {
                                if (!error) {
                                  write(session, [body](auto response, auto) { response->write_reply(200, "streamed " + *body); });
                                }
                              });
      return true;
    }
  };

  // Opens a new connection per call, so one case cannot leave bytes behind for the next.
  std::optional<test_support::http_reply> exchange(std::uint16_t port, const std::string &request_text) {
    test_support::raw_client client(port);
    client.send(request_text);
    return client.read_reply();
  }

}  // namespace

TEST(Bodies, ByLengthAndInChunks) {
  hooked_server server;
  test_support::server_thread running(server);

  // A length of "3xyz" counts by its leading digits, and a chunk extension after the semicolon is
  // skipped.
  const std::pair<std::string, std::string> cases[] = {
    {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
    {"POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
    {"POST /echo HTTP/1.1\r\nContent-Length: 3xyz\r\n\r\nabc", "abc"},
    {"GET /echo HTTP/1.1\r\n\r\n", ""},
    {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n", "wxyz"},
    {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4;name=value\r\nwxyz\r\n2\r\n!!\r\n0\r\n\r\n", "wxyz!!"},
    // Sixteen digits and the CRLF fill the smallest chunk buffer exactly.
    {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n000000000000000A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
  };
  for (const auto &[request_text, body] : cases) {
    SCOPED_TRACE(request_text.substr(0, 80));
    auto reply = exchange(running.port(), request_text);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
  }
}

// Sends both framings in pieces, with pauses so that they tend to arrive in separate reads.
TEST(Bodies, PartsArrivingLaterAreReadExactly) {
  hooked_server server;
  test_support::server_thread running(server);

  test_support::raw_client by_length(running.port());
  by_length.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe");
  std::this_thread::sleep_for(20ms);
  by_length.send("llo");
  auto reply = by_length.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");

  test_support::raw_client chunked(running.port());
  // The cuts fall inside chunk data, between a CR and its LF, and before the last empty line, so
  // no read can count on a whole line or chunk being there.
  for (const char *piece : {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nab", "cde", "\r", "\n3\r\nxyz", "\r\n0\r\n", "\r\n"}) {
    chunked.send(piece);
    std::this_thread::sleep_for(10ms);
  }
  reply = chunked.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "abcdexyz");
}

TEST(Bodies, BodyLimitIsRefusedWith413AndTheConnectionCloses) {
  hooked_server server;
  // The head buffer shares the limit, so it must still hold a request head.
  server.settings.request_buffer_limit = 100;
  test_support::server_thread running(server);

  // Exactly 100 bytes still pass, so the limit is inclusive.
  auto at_limit = exchange(running.port(), "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body, std::string(100, 'x'));

  auto sixty = std::string(60, 'y');
  // The first request is refused on its declared length alone, as no body is sent. In the second,
  // each chunk is 0x3c = 60 bytes and fits by itself; only the sum of 120 passes the limit.
  for (const std::string &request_text : {std::string("POST /echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n"),
                                         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n" + sixty + "\r\n3c\r\n" + sixty + "\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(request_text);
    test_support::raw_client client(running.port());
    client.send(request_text);
    // Reading until the connection closes shows that nothing follows the one reply.
    auto all = client.read_until_closed();
    EXPECT_EQ(all, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
  }
  // The hook is asked first; a body it streams itself keeps its own limits.
  auto streamed = exchange(running.port(), "POST /stream HTTP/1.1\r\nContent-Length: 150\r\n\r\n" + std::string(150, 's'));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "streamed " + std::string(150, 's'));
  std::lock_guard lock(server.mutex);
  // The chunked request is missing from the list: the content hook is asked only about bodies with
  // a declared length.
  EXPECT_EQ(server.content_lengths, (std::vector<std::uint64_t> {100, 101, 150}));
}

TEST(Bodies, MalformedAndSmugglingShapedRequestsAreClosedWithoutReply) {
  hooked_server server;
  test_support::server_thread running(server);

  // The cases are conflicting or repeated framing headers, transfer codings other than plain
  // chunked, broken chunk syntax and bad request lines. In each, guessing where the body ends
  // could turn leftover bytes into another request.
  const char *cases[] = {
    "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    "POST /echo HTTP/1.1\r\nContent-Length: many\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTrailer: x\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1111111111111111111111111111111111111111;",
    "GET /echo HTTPS/1.1\r\n\r\n",
    "GET /echo\r\n\r\n",
  };
  for (const char *request_text : cases) {
    SCOPED_TRACE(request_text);
    test_support::raw_client client(running.port());
    client.send(request_text);
    EXPECT_TRUE(client.closes_within(10s));
  }
  for (const auto &error : server.recorded_errors()) {
    // Asio reports not_found when a buffer fills up before the delimiter appears, as with the long
    // chunk size that never reaches a CRLF.
    EXPECT_TRUE(error == boost::system::errc::protocol_error || error == boost::asio::error::not_found) << error.message();
  }
  // Equal counts mean that each case raised exactly one error.
  EXPECT_EQ(server.recorded_errors().size(), std::size(cases));
}

// The line without a colon ends the header parsing, which leaves "GET /taken" unread in the
// buffer. Were it kept, it would be served as a second request and the hook's answer would appear.
TEST(Bodies, LinesAfterAnEarlyEndOfTheHeadersNeverBecomeARequest) {
  hooked_server server;
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  client.send("GET /echo HTTP/1.1\r\nNo colon\r\nGET /taken HTTP/1.1\r\nX: y\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "");
  // The silence shows that no second reply arrives, and the connection stays usable for the
  // request that follows.
  EXPECT_TRUE(client.stays_open_for(300ms));
  client.send("GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_until_closed().find("hook answered"), std::string::npos);
}

TEST(RequestHooks, HeadersHookTakesRequestsOver) {
  hooked_server server;
  test_support::server_thread running(server);

  // Answered by the hook itself; the route never runs, and the connection carries on.
  test_support::raw_client client(running.port());
  // The length of zero means that no body is left on the connection for the next request to trip
  // over.
  client.send("POST /taken HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hook answered");
  client.send("POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(client.read_reply());
  client.send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");

  // The hook sees a head before the framework judges its framing, so a
  // server that takes a request over refuses such framing in its own words.
  test_support::raw_client framed(running.port());
  // The same kind of framing on "/echo" closes the connection without a reply.
  framed.send("POST /taken HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
  reply = framed.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hook answered");

  // Taken over and dropped: nothing is read or answered, the connection ends.
  test_support::raw_client dropped(running.port());
  dropped.send("POST /dropped HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_TRUE(dropped.closes_within(10s));
  std::lock_guard lock(server.mutex);
  // Only the two "/echo" requests are listed: a request taken over at its headers never reaches
  // the content hook.
  EXPECT_EQ(server.content_lengths, (std::vector<std::uint64_t> {0, 2}));
}

TEST(RequestHooks, ContentHookStreamsTheBodyItself) {
  hooked_server server;
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  // Five of the twelve bytes travel with the head and seven come later, so the hook has to join
  // buffer and socket in the right order.
  client.send("POST /stream HTTP/1.1\r\nContent-Length: 12\r\n\r\nfirst");
  std::this_thread::sleep_for(20ms);
  client.send(" second");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "streamed first second");
  // A further request on the same connection works only if the hook consumed exactly its twelve
  // bytes.
  client.send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.read_reply());
}
