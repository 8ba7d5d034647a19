// Replies as bytes on the wire: status lines, header blocks, send-on-release,
// the send queue and handlers that throw.
#include "httpkit/server.h"
#include "raw_client.h"
#include "server_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

using http_server = httpkit::Server<httpkit::tcp_socket>;
using reply_ptr = std::shared_ptr<http_server::Response>;
using namespace std::chrono_literals;

namespace {

  // One entry at most, so the expected bytes never depend on the order in which the map is walked.
  httpkit::header_map one_header(const char *name, const char *value) {
    return {{name, value}};
  }

  // Asking for "Connection: close" makes the server end the connection after its reply, so reading
  // until the close returns exactly the bytes of one reply.
  std::string raw_reply(std::uint16_t port, const std::string &path) {
    test_support::raw_client client(port);
    client.send("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    return client.read_until_closed();
  }

}  // namespace

TEST(StatusTexts, Table) {
  const auto &texts = httpkit::status_code_texts();
  EXPECT_EQ(texts.size(), 61u);
  for (const auto &[code, text] : texts) {
    // Each text starts with its own three-digit code and a space, so a text filed under the wrong
    // code is caught here.
    EXPECT_EQ(text.substr(0, 4), std::to_string(code) + " ");
  }
  EXPECT_EQ(httpkit::status_text(200), "200 OK");
  EXPECT_EQ(httpkit::status_text(306), "306 Switch Proxy");
  EXPECT_EQ(httpkit::status_text(418), "418 I'm a teapot");
  EXPECT_EQ(httpkit::status_text(511), "511 Network Authentication Required");
  for (int missing : {103, 425, 509, 999, 0, -1}) {
    EXPECT_EQ(httpkit::status_text(missing), "");
  }
  // The same address for two unknown codes shows that both calls return a reference to one shared
  // empty string, not to a temporary.
  EXPECT_EQ(&httpkit::status_text(103), &httpkit::status_text(999));
}

TEST(Replies, StatusLinesAndHeaderBlocks) {
  struct reply_case {
    const char *path;
    std::function<void(reply_ptr)> write;
    const char *wire;
  };
  // Content-Length is added after the handler's own headers unless one of four things rules it
  // out: a valid Content-Length of the handler's, a Transfer-Encoding of exactly chunked, a
  // Content-Type of exactly text/event-stream, or a close flag set before the write. These matches
  // ignore letter case but not extra text, so "chunked, gzip" and a charset suffix still get a
  // length. An unknown status leaves the status line without code or text.
  const reply_case cases[] = {
    {"/empty404", [](reply_ptr r) { r->write_empty_reply(404); }, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
    {"/unknown", [](reply_ptr r) { r->write_empty_reply(999); }, "HTTP/1.1 \r\nContent-Length: 0\r\n\r\n"},
    {"/zero", [](reply_ptr r) { r->write_reply(200, ""); }, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"/body", [](reply_ptr r) { r->write_reply(201, "abc", one_header("X-A", "1")); }, "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc"},
    {"/own-length", [](reply_ptr r) { r->write_reply(200, "abc", one_header("CONTENT-LENGTH", "3")); }, "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\nabc"},
    {"/chunked", [](reply_ptr r) { r->write_empty_reply(200, one_header("Transfer-Encoding", "Chunked")); *r << "0\r\n\r\n"; },
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
    {"/coding-list", [](reply_ptr r) { r->write_empty_reply(200, one_header("Transfer-Encoding", "chunked, gzip")); },
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 0\r\n\r\n"},
    {"/events", [](reply_ptr r) { r->write_empty_reply(200, one_header("Content-Type", "Text/Event-Stream")); },
     "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream\r\n\r\n"},
    {"/events-charset", [](reply_ptr r) { r->write_empty_reply(200, one_header("Content-Type", "text/event-stream; charset=utf-8")); },
     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nContent-Length: 0\r\n\r\n"},
    {"/close-before", [](reply_ptr r) { r->close_connection_after_response = true; r->write_reply(200, "bye"); }, "HTTP/1.1 200 OK\r\n\r\nbye"},
    {"/close-after", [](reply_ptr r) { r->write_reply(200, "bye"); r->close_connection_after_response = true; }, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye"},
    {"/stream", [](reply_ptr r) { std::istringstream s("streamed"); r->write_stream_reply(200, s); }, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nstreamed"},
    {"/stream-empty", [](reply_ptr r) { std::istringstream s; r->write_stream_reply(204, s); }, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
    {"/raw", [](reply_ptr r) { *r << "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; }, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    // Line breaks in a name or value would forge header lines: such entries are never written.
    {"/inject-value", [](reply_ptr r) { r->write_empty_reply(200, one_header("X-Name", "a\r\nSet-Cookie: evil=1")); },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"/inject-name", [](reply_ptr r) { r->write_empty_reply(200, one_header("Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\nX", "y")); },
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"/inject-length", [](reply_ptr r) { r->write_reply(200, "abc", one_header("Content-Length", "0\r\n")); }, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
  };
  http_server server;
  for (const auto &c : cases) {
    // Copies the function into the handler, so the route doesn't depend on the loop variable.
    server.routes[c.path]["GET"] = [write = c.write](reply_ptr response, auto) { write(response); };
  }
  test_support::server_thread running(server);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(raw_reply(running.port(), c.path), c.wire);
  }
}

TEST(Replies, SentWhenTheLastOwnerLetsGo) {
  http_server server;
  std::promise<reply_ptr> handed_over;
  server.routes["^/later$"]["GET"] = [&handed_over](reply_ptr response, auto) {
    response->write_reply(200, "later");
    // Copies the shared pointer into the promise, so the reply outlives the handler and nothing is
    // sent when the handler returns.
    handed_over.set_value(response);
  };
  server.routes["^/nothing$"]["GET"] = [](reply_ptr, auto) {};
  server.routes["^/a$"]["GET"] = [](reply_ptr response, auto) { response->write_reply(200, "a"); };
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  client.send("GET /later HTTP/1.1\r\n\r\n");
  // get() moves the pointer out of the promise's shared state, so no hidden copy is left there to
  // delay the send.
  auto held = handed_over.get_future().get();
  EXPECT_TRUE(client.stays_open_for(200ms));
  // The last owner goes away on a thread that is not the server's, and the reply must still be
  // sent. The move makes the lambda the only owner on the test's side, and mutable is needed so
  // that it can reset its capture.
  std::thread([response = std::move(held)]() mutable { response.reset(); }).join();
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "later");

  // A handler that writes nothing sends nothing; the connection reads on.
  client.send("GET /nothing HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n");
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  // The first bytes to arrive belong to /a, which shows that /nothing sent no empty reply in its
  // place.
  EXPECT_EQ(reply->head, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
  EXPECT_EQ(reply->body, "a");
}

TEST(Replies, QueuedPartsGoOutInOrderBeforeTheFinalPart) {
  http_server server;
  std::promise<std::vector<std::string>> completions;
  server.routes["^/parts$"]["GET"] = [&completions](reply_ptr response, auto) {
    // Shared, because the completions run after the handler has returned and its locals are gone.
    auto seen = std::make_shared<std::vector<std::string>>();
    *response << "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nfirst";
    // Queues what has been written so far as one part. Text written afterwards belongs to the next
    // part, even if this one is still waiting to go out.
    response->send([seen](const boost::system::error_code &error) { seen->push_back(error ? "first failed" : "first"); });
    *response << "second";
    response->send();  // without a completion
    *response << "third";
    // The last completion hands over the list. The "!" written after it is never sent explicitly
    // and goes out when the response is released.
    response->send([seen, &completions](const boost::system::error_code &error) {
      seen->push_back(error ? "third failed" : "third");
      completions.set_value(*seen);
    });
    *response << "!";
  };
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  client.send("GET /parts HTTP/1.1\r\n\r\n");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  // The parts are 5 + 6 + 5 + 1 = 17 bytes, as the Content-Length announced. A lost or repeated
  // part would break the count as well as the text.
  EXPECT_EQ(reply->body, "firstsecondthird!");
  auto order = completions.get_future().get();
  // The part sent without a completion leaves no entry, and it doesn't shift or swallow the
  // completion of the part behind it.
  EXPECT_EQ(order, (std::vector<std::string> {"first", "third"}));
}

TEST(Replies, AFailedQueuedWriteFailsEveryPendingPart) {
  http_server server;
  std::promise<std::vector<std::string>> completions;
  server.routes["^/parts$"]["GET"] = [&completions](reply_ptr response, auto request) {
    // The request holds its connection weakly, hence the lock(). Shutting the socket down before
    // anything is queued makes the very first write fail.
    request->connection.lock()->shut_down_socket();
    auto seen = std::make_shared<std::vector<std::string>>();
    *response << "one";
    response->send([seen](const boost::system::error_code &error) { seen->push_back(error ? "one failed" : "one"); });
    *response << "two";
    // Expected to run with an error although its own part was never tried: one failed write ends
    // the whole queue. If pending completions were dropped instead, the promise would stay empty
    // and the wait below would time out.
    response->send([seen, &completions](const boost::system::error_code &error) {
      seen->push_back(error ? "two failed" : "two");
      completions.set_value(*seen);
    });
  };
  test_support::server_thread running(server);

  test_support::raw_client client(running.port());
  client.send("GET /parts HTTP/1.1\r\n\r\n");
  auto order = completions.get_future();
  ASSERT_EQ(order.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(order.get(), (std::vector<std::string> {"one failed", "two failed"}));
  EXPECT_EQ(client.read_until_closed(), "");
}

TEST(Replies, AThrowingHandlerEndsItsConnectionWithAnErrorUnlessItAnswered) {
  http_server server;
  // The callbacks fill both lists on the server's thread while the test reads them on its own.
  std::mutex mutex;
  std::vector<boost::system::error_code> errors;
  std::vector<std::string> failures;
  server.error_callback = [&](auto, const boost::system::error_code &error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  };
  server.handler_failure_callback = [&](auto request, std::string_view reason) {
    std::lock_guard lock(mutex);
    failures.push_back(request->path + ": " + std::string(reason));
  };
  server.routes["^/throw$"]["GET"] = [](reply_ptr, auto) { throw std::runtime_error("handler failed"); };
  // Not derived from std::exception, so it has no what() to report. The server must catch it all
  // the same and pass on a fixed text.
  server.routes["^/throw-other$"]["GET"] = [](reply_ptr, auto) { throw 42; };
  // The reply is already written when the exception comes. It must go out unchanged, with no 500
  // added behind it, and the connection still ends.
  server.routes["^/throw-after$"]["GET"] = [](reply_ptr response, auto) {
    response->write_reply(200, "done");
    throw std::logic_error("late failure");
  };
  test_support::server_thread running(server);

  for (const char *path : {"/throw", "/throw-other"}) {
    SCOPED_TRACE(path);
    // A new client for each path, as the connection is closed after a handler throws.
    test_support::raw_client client(running.port());
    client.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    // The length 42 counts the 41 characters of the sentence and its line feed.
    EXPECT_EQ(client.read_until_closed(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 42\r\nConnection: close\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nThe server could not answer this request.\n");
  }
  test_support::raw_client client(running.port());
  client.send("GET /throw-after HTTP/1.1\r\n\r\n");
  // Has no "Connection: close" header, because the reply was complete before the failure. The
  // client learns of the end only from the close itself.
  EXPECT_EQ(client.read_until_closed(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");

  // Taken without waiting for anything, so the server has to run both callbacks before the client
  // can see the connection close. Being declared last, the lock is also released before the
  // server's thread is stopped.
  std::lock_guard lock(mutex);
  // One error for each throwing handler, also for the one whose reply was delivered.
  ASSERT_EQ(errors.size(), 3u);
  for (const auto &error : errors) {
    EXPECT_EQ(error, boost::system::errc::operation_canceled);
  }
  // The order is fixed because each connection is read to its close before the next request is
  // sent.
  EXPECT_EQ(failures, (std::vector<std::string> {"/throw: handler failed", "/throw-other: an exception that is no std::exception",
                                                 "/throw-after: late failure"}));
}
