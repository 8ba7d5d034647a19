// The three relays and the web client as a browser sees them: every check
// of each relay's table at its limits, what reaches the host, and what the
// host's answers turn into; admission by whole requests and by address, the
// sign-ins "/files" asks for, and the lock-out of wrong passwords.
#include "main/request_tasks.h"
#include "main/routes.h"
#include "support/bridge_stub.h"
#include "support/fake_exchange.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using gateway_test::bridge_stub;
using gateway_test::fake_exchange;

namespace {

  const std::string origin = "https://127.0.0.1:8443";
  const std::string ticket(64, 'a');
  const std::string token(64, 'b');
  const std::string transfer_id(32, 'c');

  struct request_case {
    std::string name;
    std::string method = "POST";
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string content;  // expected body; empty: not checked
  };

  std::shared_ptr<fake_exchange> make_exchange(const request_case &c) {
    auto exchange = std::make_shared<fake_exchange>();
    exchange->method = c.method;
    exchange->path = c.path;
    exchange->query = c.query;
    for (const auto &[name, value] : c.headers) {
      exchange->headers.emplace(name, value);
    }
    exchange->body = c.body;
    return exchange;
  }

  class Relays: public ::testing::Test {
  protected:
    void SetUp() override {
      g = std::make_shared<quillmere::gateway>();
      g->origin = origin;
      g->signins.remember(token, "tester", std::chrono::seconds(900));
    }

    // A request's task is still counting itself out after its reply has
    // arrived: it ends before the test's objects, and the process, go.
    void TearDown() override { EXPECT_TRUE(quillmere::wait_request_tasks(std::chrono::seconds(30))); }

    // Runs one request against a bridge that answers with reply_for.
    std::shared_ptr<fake_exchange> run(const request_case &c, const std::string &peer = "") {
      auto exchange = start(c, peer);
      EXPECT_TRUE(exchange->wait()) << c.name;
      return exchange;
    }

    // Hands one request to the routes without waiting for its reply.
    std::shared_ptr<fake_exchange> start(const request_case &c, const std::string &peer, bool body_later = false) {
      auto exchange = make_exchange(c);
      exchange->peer_address = peer;
      exchange->body_arrives_later = body_later;
      quillmere::handle_browser_request(g, exchange);
      return exchange;
    }

    void check(const std::vector<request_case> &cases, bridge_stub::script reply_for) {
      bridge_stub bridge(reply_for);
      g->bridge = bridge.address();
      for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto exchange = run(c);
        EXPECT_EQ(exchange->status(), c.status);
        if (!c.content.empty()) {
          EXPECT_EQ(exchange->content(), c.content);
        }
      }
    }

    std::shared_ptr<quillmere::gateway> g;
  };

  std::string json_body_of_size(std::size_t size) {
    std::string prefix = R"({"op":"login","pad":")";
    std::string suffix = R"("})";
    return prefix + std::string(size - prefix.size() - suffix.size(), 'x') + suffix;
  }

  std::vector<std::pair<std::string, std::string>> api_headers(std::string type = "application/json") {
    return {{"Origin", origin}, {"Content-Type", type}};
  }

}  // namespace

TEST_F(Relays, ApiChecksInOrderAndPassesTheBodyUnchanged) {
  auto echo = [](const std::string &) { return bridge_stub::framed(R"({"ok":true})"); };
  check({
          {"GET is refused", "GET", "/api", "", api_headers(), "{}", 403, "Origin or method rejected\n"},
          {"another origin", "POST", "/api", "", {{"Origin", "https://127.0.0.1:9"}, {"Content-Type", "application/json"}}, "{}", 403, ""},
          {"no origin", "POST", "/api", "", {{"Content-Type", "application/json"}}, "{}", 403, ""},
          {"capitals in the type", "POST", "/api", "", api_headers("Application/JSON"), "{}", 415, "JSON required\n"},
          {"a parameter after the type passes", "POST", "/api", "", api_headers("application/json; charset=utf-8"), R"({"op":"login"})", 200,
           R"({"ok":true})"},
          {"exactly 8192 bytes", "POST", "/api", "", api_headers(), json_body_of_size(8192), 200, ""},
          {"8193 bytes", "POST", "/api", "", api_headers(), json_body_of_size(8193), 413, "Request too large\n"},
          {"not an object", "POST", "/api", "", api_headers(), "[1]", 400, "Invalid request\n"},
          {"not JSON", "POST", "/api", "", api_headers(), "{", 400, "Invalid request\n"},
          {"null passes decoding, then has no op", "POST", "/api", "", api_headers(), "null", 400, "Invalid operation\n"},
          {"the host's own operation", "POST", "/api", "", api_headers(), R"({"op":"health"})", 400, "Invalid operation\n"},
          {"an op that is no text", "POST", "/api", "", api_headers(), R"({"op":1})", 400, "Invalid operation\n"},
        },
        echo);
}

TEST_F(Relays, ApiRecordReachesTheHostByteForByte) {
  bridge_stub bridge([](const std::string &) { return bridge_stub::framed(R"({"ok":false,"error":"x"})"); });
  g->bridge = bridge.address();
  std::string body = R"({ "op" : "start", "token":"t" })";
  auto exchange = run({"start", "POST", "/api", "", api_headers(), body, 200, ""});
  EXPECT_EQ(exchange->content(), R"({"ok":false,"error":"x"})");
  EXPECT_EQ(exchange->reply_header("Content-Type"), "application/json");
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_EQ(bridge.requests().front(), body);
}

TEST_F(Relays, ApiHostFailures) {
  g->bridge = gateway_test::closed_address();
  EXPECT_EQ(run({"host gone", "POST", "/api", "", api_headers(), R"({"op":"login"})", 0, ""})->content(), "Quillmere host is unavailable\n");

  for (auto [name, reply] : std::vector<std::pair<std::string, std::optional<std::string>>> {
         {"closed without a reply", std::nullopt},
         {"reply above 65536 bytes", bridge_stub::framed(std::string(65537, ' '))},
         {"empty record", std::string("\0\0\0\0", 4)},
       }) {
    SCOPED_TRACE(name);
    bridge_stub bridge([reply](const std::string &) { return reply; });
    g->bridge = bridge.address();
    auto exchange = run({name, "POST", "/api", "", api_headers(), R"({"op":"login"})", 0, ""});
    EXPECT_EQ(exchange->status(), 502);
    EXPECT_EQ(exchange->content(), "Host response failed\n");
  }
}

TEST_F(Relays, CancelOfTheRunningSessionNeverReportsItsTicketReleased) {
  bridge_stub bridge([](const std::string &) { return bridge_stub::framed(R"({"ok": true, "released": true, "extra": [1]})"); });
  g->bridge = bridge.address();
  g->activeTicket.store(std::make_shared<const std::string>(ticket));
  auto running = run({"running", "POST", "/api", "", api_headers(), R"({"op":"cancel","ticket":")" + ticket + R"("})", 200, ""});
  EXPECT_EQ(running->content(), R"({"extra":[1],"ok":true,"released":false})");
  auto other = run({"other", "POST", "/api", "", api_headers(), R"({"op":"cancel","ticket":")" + std::string(64, 'f') + R"("})", 200, ""});
  EXPECT_EQ(other->content(), R"({"ok": true, "released": true, "extra": [1]})");
}

TEST_F(Relays, BusySlotsRefuseAtOnce) {
  g->bridge = gateway_test::closed_address();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(g->requests.try_take());
  }
  EXPECT_EQ(run({"api", "POST", "/api", "", api_headers(), "{}", 0, ""})->content(), "Busy\n");
  g->activeTicket.store(std::make_shared<const std::string>(ticket));
  auto clipboard = run({"clipboard", "POST", "/clipboard", "ticket=" + ticket, {{"Origin", origin}, {"Content-Type", "application/octet-stream"}},
                        "QCB1", 0, ""});
  EXPECT_EQ(clipboard->status(), 429);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(g->fileRequests.try_take());
  }
  auto third = run({"third transfer", "POST", "/files", "action=capabilities",
                    {{"Origin", origin}, {"Content-Type", "application/json"}, {"X-Quillmere-Session", token}}, "{}", 0, ""});
  EXPECT_EQ(third->status(), 429);
  EXPECT_EQ(third->content(), "Browser transfers are busy; retry later\n");
}

namespace {
  std::string envelope(std::size_t size, const std::string &magic = "QCB1") {
    return magic + std::string(size - magic.size(), '\x01');
  }

  std::vector<std::pair<std::string, std::string>> clipboard_headers(std::string type = "application/octet-stream") {
    return {{"Origin", origin}, {"Content-Type", type}};
  }

  std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
      text += digits[c >> 4];
      text += digits[c & 15];
    }
    return text;
  }
}  // namespace

TEST_F(Relays, ClipboardChecksEnvelopeAndTicket) {
  auto receipt = envelope(56, "QCA1");
  g->activeTicket.store(std::make_shared<const std::string>(ticket));
  auto good = [receipt](const std::string &) { return bridge_stub::framed(R"({"ok":true,"code":200,"receipt":")" + hex(receipt) + R"("})"); };
  check({
          {"type with a parameter", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers("application/octet-stream; x=1"), envelope(56),
           415, "Clipboard envelope required\n"},
          {"ticket in capitals", "POST", "/clipboard", "ticket=" + std::string(64, 'A'), clipboard_headers(), envelope(56), 403,
           "Clipboard session is unavailable\n"},
          {"another ticket", "POST", "/clipboard", "ticket=" + std::string(64, 'f'), clipboard_headers(), envelope(56), 403, ""},
          {"55 bytes", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(55), 400, "Invalid clipboard envelope\n"},
          {"wrong magic", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(56, "QCA1"), 400, ""},
          {"1048633 bytes", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(1048633), 400, ""},
          {"1048634 bytes", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(1048634), 413, "Clipboard text is too large\n"},
          {"56 bytes", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(56), 200, receipt},
          {"largest", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(1048632), 200, receipt},
        },
        good);

  g->activeTicket.store(nullptr);
  auto none = run({"no session", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(56), 0, ""});
  EXPECT_EQ(none->status(), 403);
}

TEST_F(Relays, ClipboardRecordAndHostAnswers) {
  g->activeTicket.store(std::make_shared<const std::string>(ticket));
  struct answer_case {
    std::string name;
    std::string reply;
    int status;
    std::string content;
  };
  const std::vector<answer_case> answers {
    {"refused without a code", R"({"ok":false,"code":0})", 400, "Clipboard session rejected\n"},
    {"refused with the host's code", R"({"ok":false,"code":409})", 409, "Clipboard session rejected\n"},
    {"null decodes to a refusal", "null", 400, "Clipboard session rejected\n"},
    {"not JSON", "nope", 502, "Invalid clipboard response\n"},
    {"code of the wrong type", R"({"ok":true,"code":"200","receipt":""})", 502, "Invalid clipboard response\n"},
    {"ok of the wrong type", R"({"ok":1,"code":200})", 502, "Invalid clipboard response\n"},
    {"names in any case, others passed over", R"({"OK":false,"Code":409,"more":[1]})", 409, "Clipboard session rejected\n"},
    {"receipt not hex", R"({"ok":true,"code":200,"receipt":"zz"})", 502, "Invalid clipboard receipt\n"},
    {"receipt with the request magic", R"({"ok":true,"code":200,"receipt":")" + hex(envelope(56, "QCB1")) + R"("})", 502,
     "Invalid clipboard receipt\n"},
    {"receipt too short", R"({"ok":true,"code":200,"receipt":")" + hex(envelope(55, "QCA1")) + R"("})", 502, "Invalid clipboard receipt\n"},
  };
  for (const auto &answer : answers) {
    SCOPED_TRACE(answer.name);
    bridge_stub bridge([&answer](const std::string &) { return bridge_stub::framed(answer.reply); });
    g->bridge = bridge.address();
    auto exchange = run({answer.name, "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(60), 0, ""});
    EXPECT_EQ(exchange->status(), answer.status);
    EXPECT_EQ(exchange->content(), answer.content);
    ASSERT_EQ(bridge.requests().size(), 1u);
    EXPECT_EQ(bridge.requests().front(), R"({"data":")" + hex(envelope(60)) + R"(","op":"clipboard","ticket":")" + ticket + R"("})");
  }
}

namespace {
  std::vector<std::pair<std::string, std::string>> files_headers(std::string type = "application/json") {
    return {{"Origin", origin}, {"Content-Type", type}, {"X-Quillmere-Session", token}};
  }
}  // namespace

TEST_F(Relays, FilesChecksQueryIdentityOffsetAndType) {
  auto ok = [](const std::string &) { return bridge_stub::framed(R"({"ok":true,"code":200,"result":{"status":true}})"); };
  const std::string id = "&id=" + transfer_id;
  check({
          {"no session header", "POST", "/files", "action=capabilities", {{"Origin", origin}, {"Content-Type", "application/json"}}, "{}", 401,
           "Sign in again\n"},
          {"session in capitals", "POST", "/files", "action=capabilities",
           {{"Origin", origin}, {"Content-Type", "application/json"}, {"X-Quillmere-Session", std::string(64, 'B')}}, "{}", 401, ""},
          {"unknown action", "POST", "/files", "action=delete", files_headers(), "{}", 400, "Unsupported transfer operation\n"},
          {"action twice", "POST", "/files", "action=status&action=status" + id, files_headers(), "{}", 400, "Unsupported transfer operation\n"},
          {"another key", "POST", "/files", "action=status" + id + "&x=1", files_headers(), "{}", 400, "Invalid transfer query\n"},
          {"id twice", "POST", "/files", "action=status" + id + id, files_headers(), "{}", 400, "Invalid transfer query\n"},
          {"browse with an empty id passes", "POST", "/files", "action=browse&id=", files_headers(), "{}", 200, R"({"status":true})"},
          {"create with an id", "POST", "/files", "action=create" + id, files_headers(), "{}", 400, "Unexpected transfer identity\n"},
          {"status without an id", "POST", "/files", "action=status", files_headers(), "{}", 400, "Invalid transfer identity\n"},
          {"id in capitals", "POST", "/files", "action=status&id=" + std::string(32, 'C'), files_headers(), "{}", 400, ""},
          {"offset 2^53", "POST", "/files", "action=chunk" + id + "&offset=9007199254740992", files_headers("application/octet-stream"), "x", 400,
           "Invalid transfer offset\n"},
          {"empty offset", "POST", "/files", "action=chunk" + id + "&offset=", files_headers("application/octet-stream"), "x", 400,
           "Invalid transfer offset\n"},
          {"signed offset", "POST", "/files", "action=chunk" + id + "&offset=+1", files_headers("application/octet-stream"), "x", 400, ""},
          {"largest offset", "POST", "/files", "action=chunk" + id + "&offset=9007199254740991", files_headers("application/octet-stream"), "x",
           200, ""},
          {"chunk as JSON", "POST", "/files", "action=chunk" + id, files_headers(), "x", 415, "Invalid transfer content type\n"},
          {"metadata with a charset", "POST", "/files", "action=create", files_headers("application/json; charset=utf-8"), "{}", 415, ""},
          {"empty chunk", "POST", "/files", "action=chunk" + id, files_headers("application/octet-stream"), "", 400, "Empty transfer chunk\n"},
          {"chunk of 1 MiB", "POST", "/files", "action=chunk" + id, files_headers("application/octet-stream"), std::string(1048576, 'z'), 200,
           ""},
          {"chunk above 1 MiB", "POST", "/files", "action=chunk" + id, files_headers("application/octet-stream"), std::string(1048577, 'z'), 413,
           "Transfer request is too large\n"},
          {"metadata above 4096", "POST", "/files", "action=create", files_headers(), "{\"a\":\"" + std::string(4096, 'q') + "\"}", 413, ""},
          {"metadata null", "POST", "/files", "action=create", files_headers(), "null", 400, "Invalid transfer metadata\n"},
          {"metadata an array", "POST", "/files", "action=create", files_headers(), "[]", 400, "Invalid transfer metadata\n"},
        },
        ok);
}

TEST_F(Relays, FilesCommandAndHostAnswers) {
  struct answer_case {
    std::string name;
    std::string reply;
    int status;
    std::string content;
  };
  const std::vector<answer_case> answers {
    {"refusal without result", R"({"ok":false,"code":404,"error":"Transfer not found"})", 404, R"({"error":"Transfer not found","status":false})"},
    {"result passed on", R"({"ok":true,"code":200,"result":{"b":1,"a":[true]}})", 200, R"({"a":[true],"b":1})"},
    {"null result is a result", R"({"ok":false,"code":409,"result":null})", 409, "null"},
    {"ok false with 200", R"({"ok":false,"code":200})", 502, "Invalid Host transfer response\n"},
    {"ok true with 201", R"({"ok":true,"code":201})", 502, "Invalid Host transfer response\n"},
    {"code outside 200 to 599", R"({"ok":false,"code":600})", 502, "Invalid Host transfer response\n"},
    {"no reply", "", 502, "Transfer outcome unconfirmed; retry the same request\n"},
    {"ok of the wrong type", R"({"ok":"true","code":200,"result":{}})", 502, "Invalid Host transfer response\n"},
    {"error of the wrong type", R"({"ok":false,"code":404,"error":5})", 502, "Invalid Host transfer response\n"},
    {"names in any case, null as absent, others passed over", R"({"Code":404,"OK":false,"Error":"gone","error":null,"more":[1]})", 404,
     R"({"error":"gone","status":false})"},
  };
  for (const auto &answer : answers) {
    SCOPED_TRACE(answer.name);
    bridge_stub bridge([&answer](const std::string &) -> std::optional<std::string> {
      if (answer.reply.empty()) {
        return std::nullopt;
      }
      return bridge_stub::framed(answer.reply);
    });
    g->bridge = bridge.address();
    auto exchange = run({answer.name, "POST", "/files", "action=chunk&id=" + transfer_id + "&offset=5", files_headers("application/octet-stream"),
                         "hi", 0, ""});
    EXPECT_EQ(exchange->status(), answer.status);
    EXPECT_EQ(exchange->content(), answer.content);
    ASSERT_EQ(bridge.requests().size(), 1u);
    EXPECT_EQ(bridge.requests().front(),
              R"({"action":"chunk","data":"6869","id":")" + transfer_id + R"(","offset":5,"op":"files","token":")" + token + R"("})");
  }

  bridge_stub metadata([](const std::string &) { return bridge_stub::framed(R"({"ok":true,"code":200,"result":{}})"); });
  g->bridge = metadata.address();
  run({"create", "POST", "/files", "action=create", files_headers(), R"({ "name": "a", "bytes": 3 })", 200, ""});
  ASSERT_EQ(metadata.requests().size(), 1u);
  EXPECT_EQ(metadata.requests().front(), R"({"action":"create","id":"","offset":0,"op":"files","payload":{"bytes":3,"name":"a"},"token":")" + token + R"("})");
}

// What each relay tells the browser when the host cannot be reached or
// takes the record and closes without an answer.
TEST_F(Relays, HostFailuresOfEachRelay) {
  g->activeTicket.store(std::make_shared<const std::string>(ticket));
  const std::vector<request_case> requests {
    {"api", "POST", "/api", "", api_headers(), R"({"op":"login"})", 0, ""},
    {"clipboard", "POST", "/clipboard", "ticket=" + ticket, clipboard_headers(), envelope(60), 0, ""},
    {"files", "POST", "/files", "action=capabilities", files_headers(), "{}", 0, ""},
  };
  const std::vector<std::pair<std::string, std::string>> unavailable {
    {"Quillmere host is unavailable\n", "Host response failed\n"},
    {"Quillmere host is unavailable\n", "Clipboard response failed\n"},
    {"Host transfer service unavailable\n", "Transfer outcome unconfirmed; retry the same request\n"},
  };
  bridge_stub silent([](const std::string &) { return std::nullopt; });
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    g->bridge = gateway_test::closed_address();
    auto gone = run(requests[i]);
    EXPECT_EQ(gone->status(), 503);
    EXPECT_EQ(gone->content(), unavailable[i].first);
    g->bridge = silent.address();
    auto unanswered = run(requests[i]);
    EXPECT_EQ(unanswered->status(), 502);
    EXPECT_EQ(unanswered->content(), unavailable[i].second);
  }
  EXPECT_EQ(silent.requests().size(), requests.size());
}

// A transfer waits up to its budget for the host, but a browser that goes
// away ends the wait at once instead of holding the bridge.
TEST_F(Relays, FilesBrowserGoneEndsTheHostCallAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  bridge_stub bridge([released](const std::string &) -> std::optional<std::string> {
    released.wait();
    return std::nullopt;
  });
  g->bridge = bridge.address();
  auto exchange = start({"capabilities", "POST", "/files", "action=capabilities", files_headers(), "{}", 0, ""}, "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bridge.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(bridge.requests().size(), 1u);
  exchange->ctx->cancel();
  EXPECT_TRUE(exchange->wait());
  EXPECT_EQ(exchange->status(), 502);
  release.set_value();
}

TEST_F(Relays, EveryReplyCarriesTheSecurityHeaders) {
  g->bridge = gateway_test::closed_address();
  for (const auto &c : std::vector<request_case> {
         {"web client page", "GET", "/", "", {}, "", 200, ""},
         {"missing file", "GET", "/api/", "", {}, "", 404, "404 page not found\n"},
         {"relay refusal", "GET", "/files", "", {}, "", 403, ""},
         {"stream session refused", "GET", "/wt", "ticket=x", {}, "", 403, "Origin rejected\n"},
       }) {
    SCOPED_TRACE(c.name);
    auto exchange = run(c);
    EXPECT_EQ(exchange->status(), c.status);
    auto sent = exchange->reply_headers_sent();
    const auto &expected = quillmere::security_headers();
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sent.begin()));
    if (!c.content.empty()) {
      EXPECT_EQ(exchange->content(), c.content);
    }
  }
}

TEST_F(Relays, WebClientPathsRedirectsAndRanges) {
  struct web_case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string type;
    std::string location;
  };
  for (const auto &c : std::vector<web_case> {
         {"/", {}, 200, "text/html; charset=utf-8", ""},
         {"/style.css", {}, 200, "text/css; charset=utf-8", ""},
         {"/index.html", {}, 301, "", "./"},
         {"/style.css/", {}, 301, "", "../style.css"},
         {"/app.js", {}, 200, "text/javascript; charset=utf-8", ""},
         {"/audio-worklet.js", {}, 200, "text/javascript; charset=utf-8", ""},
         {"/nothing.js", {}, 404, "text/plain; charset=utf-8", ""},
         {"/", {{"Range", "bytes=0-3"}}, 206, "text/html; charset=utf-8", ""},
         {"/", {{"Range", "bytes=99999-"}}, 416, "text/plain; charset=utf-8", ""},
       }) {
    SCOPED_TRACE(c.path);
    auto exchange = run({c.path, "GET", c.path, "", c.headers, "", 0, ""});
    EXPECT_EQ(exchange->status(), c.status);
    EXPECT_EQ(exchange->reply_header("Content-Type"), c.type);
    EXPECT_EQ(exchange->reply_header("Location"), c.location);
    EXPECT_EQ(exchange->reply_header("Last-Modified"), "");
    if (c.status == 206) {
      EXPECT_EQ(exchange->content(), "<!do");
      EXPECT_EQ(exchange->reply_header("Content-Range").substr(0, 10), "bytes 0-3/");
    }
  }
}

namespace {
  bool eventually(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // A host whose answers wait until the test lets them go (well within the
  // relays' 3 s bridge deadline), so that relayed requests hold their slots.
  class held_bridge {
  public:
    held_bridge():
        released_(release_.get_future().share()),
        bridge_([released = released_](const std::string &) {
          released.wait();
          return bridge_stub::framed(R"({"ok":true,"code":200,"result":{}})");
        }) {}
    ~held_bridge() { let_go(); }

    void let_go() {
      if (!let_go_) {
        let_go_ = true;
        release_.set_value();
      }
    }
    bool reached(std::size_t count) {
      return eventually([&] { return bridge_.requests().size() == count; });
    }
    std::string address() const { return bridge_.address(); }

  private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    bool let_go_ = false;
    bridge_stub bridge_;
  };

  // The host's next answer, changed by the test between requests.
  class scripted_answer {
  public:
    explicit scripted_answer(std::string text): text_(std::move(text)) {}
    void operator=(std::string text) {
      std::lock_guard lock(mutex_);
      text_ = std::move(text);
    }
    std::string get() {
      std::lock_guard lock(mutex_);
      return text_;
    }

  private:
    std::mutex mutex_;
    std::string text_;
  };

  const request_case api_login {"login", "POST", "/api", "", api_headers(), R"({"op":"login","username":"alice","password":"pw"})", 0, ""};
  const request_case capabilities {"capabilities", "POST", "/files", "action=capabilities",
                                   {{"Origin", origin}, {"Content-Type", "application/json"}, {"X-Quillmere-Session", token}}, "{}", 0, ""};
}  // namespace

TEST_F(Relays, RequestsStillArrivingHoldNoSlots) {
  bridge_stub bridge([](const std::string &) { return bridge_stub::framed(R"({"ok":true,"code":200,"result":{}})"); });
  g->bridge = bridge.address();
  std::vector<std::shared_ptr<fake_exchange>> arriving;
  for (int i = 0; i < 8; ++i) {
    arriving.push_back(start(api_login, "198.51.100.7", true));
  }
  for (int i = 0; i < 2; ++i) {
    arriving.push_back(start(capabilities, "198.51.100.7", true));
  }
  for (const auto &exchange : arriving) {
    EXPECT_TRUE(exchange->body_asked());
  }
  EXPECT_EQ(g->requests.held(), 0U);
  EXPECT_EQ(g->fileRequests.held(), 0U);
  // Whole requests, from another address and from the same, get through.
  for (const auto *peer : {"192.0.2.1", "198.51.100.7"}) {
    EXPECT_EQ(run(api_login, peer)->status(), 200) << peer;
    EXPECT_EQ(run(capabilities, peer)->status(), 200) << peer;
  }
  // And so do the others once their bodies are in.
  for (const auto &exchange : arriving) {
    exchange->body_arrived();
    ASSERT_TRUE(exchange->wait());
    EXPECT_EQ(exchange->status(), 200);
  }
}

TEST_F(Relays, OneAddressHoldsAtMostHalfOfEachChannel) {
  struct channel_case {
    std::string name;
    request_case request;
    std::size_t share;
    std::string busy;
  };
  // One caller: an IPv4 address, or any addresses of one IPv6 /64.
  struct caller_case {
    std::string name;
    std::function<std::string(std::size_t)> address;
  };
  for (const auto &c : std::vector<channel_case> {
         {"/api", api_login, 4, "Busy\n"},
         {"/files", capabilities, 1, "Browser transfers are busy; retry later\n"},
       }) {
    for (const auto &caller : std::vector<caller_case> {
           {"IPv4", [](std::size_t) { return std::string("198.51.100.7"); }},
           {"IPv6 /64", [](std::size_t i) { return "2001:db8:7:7::" + std::to_string(i + 1); }},
         }) {
      SCOPED_TRACE(c.name + " from " + caller.name);
      held_bridge bridge;
      g->bridge = bridge.address();
      std::vector<std::shared_ptr<fake_exchange>> held;
      for (std::size_t i = 0; i < c.share; ++i) {
        held.push_back(start(c.request, caller.address(i)));
      }
      ASSERT_TRUE(bridge.reached(c.share));
      auto refused = run(c.request, caller.address(c.share));
      EXPECT_EQ(refused->status(), 429);
      EXPECT_EQ(refused->content(), c.busy);
      // Another caller still finds a slot.
      held.push_back(start(c.request, "2001:db8:8::1"));
      EXPECT_TRUE(bridge.reached(c.share + 1));
      bridge.let_go();
      for (const auto &exchange : held) {
        ASSERT_TRUE(exchange->wait());
        EXPECT_EQ(exchange->status(), 200);
      }
    }
  }
}

TEST_F(Relays, FilesAdmitOnlySignInsTheHostGranted) {
  const std::string granted(64, 'd');
  scripted_answer answer_to_login(R"({"ok":true,"token":")" + granted + R"(","expiresIn":900})");
  bridge_stub bridge([&answer_to_login](const std::string &request) {
    if (request.find(R"("op":"login")") != std::string::npos) {
      return bridge_stub::framed(answer_to_login.get());
    }
    if (request.find(R"("op":"logout")") != std::string::npos) {
      return bridge_stub::framed(R"({"ok":true})");
    }
    return bridge_stub::framed(R"({"ok":true,"code":200,"result":{}})");
  });
  g->bridge = bridge.address();
  auto files_with = [](const std::string &session) {
    auto request = capabilities;
    request.headers = {{"Origin", origin}, {"Content-Type", "application/json"}, {"X-Quillmere-Session", session}};
    return request;
  };
  // A well-formed token nobody granted is refused before its body is read.
  auto stranger = run(files_with(granted));
  EXPECT_EQ(stranger->status(), 401);
  EXPECT_EQ(stranger->content(), "Sign in again\n");
  EXPECT_FALSE(stranger->body_asked());
  EXPECT_TRUE(bridge.requests().empty());

  EXPECT_EQ(run(api_login)->status(), 200);
  EXPECT_EQ(run(files_with(granted))->status(), 200);
  EXPECT_EQ(run({"logout", "POST", "/api", "", api_headers(), R"({"op":"logout","token":")" + granted + R"("})", 0, ""})->status(), 200);
  EXPECT_EQ(run(files_with(granted))->status(), 401) << "signed out";

  // A grant that is no grant teaches nothing.
  for (const auto *reply : {R"({"ok":false,"token":"ddd"})", R"({"ok":true,"token":"x","expiresIn":900})", R"({"ok":true,"token":")"
                                                                                                            "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
                                                                                                            R"(","expiresIn":0})"}) {
    answer_to_login = reply;
    EXPECT_EQ(run(api_login)->status(), 200);
  }
  EXPECT_EQ(run(files_with(std::string(64, 'e')))->status(), 401);
}

TEST_F(Relays, FilesForgetASignInTheHostEnded) {
  bridge_stub bridge([](const std::string &) { return bridge_stub::framed(R"({"ok":false,"code":401,"error":"Sign in again"})"); });
  g->bridge = bridge.address();
  EXPECT_EQ(run(capabilities)->content(), R"({"error":"Sign in again","status":false})");
  EXPECT_EQ(run(capabilities)->content(), "Sign in again\n");
  EXPECT_EQ(bridge.requests().size(), 1U);
}

TEST_F(Relays, WrongPasswordsLockTheAddressNotTheAccount) {
  scripted_answer answer(R"({"ok":false,"error":"Invalid username or password","code":401})");
  bridge_stub bridge([&answer](const std::string &) { return bridge_stub::framed(answer.get()); });
  g->bridge = bridge.address();
  const std::string locked = "Too many failed sign-ins; try again in a minute\n";
  // Nine failures, a success, nine more: the success cleared the count.
  for (int i = 0; i < 9; ++i) {
    run(api_login, "198.51.100.7");
  }
  answer = R"({"ok":true,"token":")" + std::string(64, 'f') + R"(","expiresIn":900})";
  run(api_login, "198.51.100.7");
  answer = R"({"ok":false,"error":"Invalid username or password","code":401})";
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(run(api_login, "198.51.100.7")->status(), 200);
  }
  // Refusals that are no wrong password do not count.
  answer = R"({"ok":false,"error":"Please wait before signing in again","code":429})";
  EXPECT_EQ(run(api_login, "198.51.100.7")->status(), 200);
  answer = R"({"ok":false,"error":"Invalid username or password","code":401})";
  EXPECT_EQ(run(api_login, "198.51.100.7")->status(), 200);
  ASSERT_EQ(bridge.requests().size(), 21U);

  auto refused = run(api_login, "198.51.100.7");
  EXPECT_EQ(refused->status(), 429);
  EXPECT_EQ(refused->content(), locked);
  EXPECT_EQ(bridge.requests().size(), 21U) << "a locked address's password reaches no host";
  // Its signed-in requests still pass, and the account signs in from elsewhere.
  EXPECT_EQ(run({"start", "POST", "/api", "", api_headers(), R"({"op":"start","token":"t"})", 0, ""}, "198.51.100.7")->status(), 200);
  EXPECT_EQ(run(api_login, "192.0.2.1")->status(), 200);
  EXPECT_EQ(bridge.requests().size(), 23U);
}
