// A VM application's launch forwarded to its guest, against a scripted
// guest: refusals, the rewritten launch target, the one retry after a sticky
// launch, the session URL pointed at the proxy, and the clipboard route.
#include "pairing/launch/vm_launch_forwarding.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace {

  using pairhttp::vm_launch::guest_side;
  using ptree = boost::property_tree::ptree;

  // One request as the guest received it. `with_flag` tells whether a stop flag was passed along,
  // which the clipboard relay does and a launch does not.
  struct sent_request {
    std::string method, target, body, headers;
    bool with_flag = false;
  };

  // Plays both the guest and the host functions around it. With the defaults each step succeeds
  // except "/launch", which has to be scripted; a test then spoils one field or fills the queue.
  // What the code under test did is kept in `sent`, `pauses`, `proxy_client` and the route
  // members.
  struct scripted_guest {
    bool ready = true;
    bool gpu = true;
    // The proxy session's id; -1 stands for failure to create one.
    int session = 4;
    bool starts = true;
    // The client the proxy was started for.
    std::string proxy_client;
    // Desktop comes second on purpose for the checks: taking the first entry would send 5 instead
    // of 881.
    std::string app_list = "<root><App><AppTitle>Steam</AppTitle><ID>5</ID></App><App><AppTitle>Desktop</AppTitle><ID>881</ID></App></root>";
    // Answers of "/launch", in order.
    std::deque<std::pair<int, std::string>> launches;
    std::pair<int, std::string> clipboard_answer {200, "receipt"};
    // The address is a placeholder for any interface; the client must be given the host's own
    // address with this port.
    std::string rewritten = "rtsp://0.0.0.0:48100";
    // Held by shared pointer so that a test can end the session in two ways: set the flag, or drop
    // it so that weak pointers to it expire.
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    bool accept_route = true;
    std::vector<sent_request> sent;
    std::vector<std::chrono::milliseconds> pauses;
    std::string route_id;
    std::function<std::pair<int, std::string>(const std::string &)> route_forward;
    std::function<bool()> route_alive;

    // The hooks keep `this` and read the fields when called, so a change made after the launch
    // still takes effect, as the clipboard test uses. The object must stay in place meanwhile;
    // assigning `{}` to it resets the fields without moving it.
    guest_side side() {
      guest_side g;
      g.guest_ready = [this](int) { return ready; };
      g.gpu_on_vm_side = [this] { return gpu; };
      g.prepare_proxy = [this](int) { return session; };
      g.request = [this](int, const std::string &method, const std::string &target, const std::string &body,
                         const std::string &headers, const std::shared_ptr<std::atomic<bool>> &expected) {
        // Recorded before the answer is picked, so requests that fail are listed too.
        sent.push_back({method, target, body, headers, expected != nullptr});
        if (target == "/applist") {
          return std::pair<int, std::string> {200, app_list};
        }
        if (target == "/cancel") {
          return std::pair<int, std::string> {200, "<root/>"};
        }
        if (target == "/api/clipboard/v1") {
          return clipboard_answer;
        }
        // Any target not handled above counts as a launch and takes the next answer in the queue.
        // An empty queue gives -1, the result used for a guest that cannot be reached.
        auto answer = launches.empty() ? std::pair<int, std::string> {-1, ""} : launches.front();
        if (!launches.empty()) {
          launches.pop_front();
        }
        return answer;
      };
      g.start_proxy = [this](int, const boost::asio::ip::address &client) {
        proxy_client = client.to_string();
        return starts;
      };
      g.rewrite_url = [this](int, const std::string &) { return rewritten; };
      // Hands out a weak pointer, so the route does not keep the flag alive once the session has
      // dropped it.
      g.stop_flag = [this](int) { return std::weak_ptr<std::atomic<bool>>(flag); };
      g.add_clipboard_route = [this](const std::string &id, int, std::function<bool()> alive,
                                     std::function<std::pair<int, std::string>(const std::string &)> forward) {
        route_id = id;
        route_alive = alive;
        route_forward = forward;
        return accept_route;
      };
      // Notes the length instead of sleeping, which keeps the retry tests fast and lets them check
      // the pause.
      g.pause = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
      return g;
    }
  };

  const std::string good_reply = "<root status_code=\"200\"><sessionUrl0>rtspenc://10.0.0.5:48010</sessionUrl0>"
                                 "<gamesession>1</gamesession></root>";

  class VmLaunchForwarding: public ::testing::Test {
  protected:
    // Splits the raw query into the lookup map and forwards the launch to guest 3.
    // "appid=10003&corever=1" gives two entries; a name without "=" gets an empty value, and a
    // repeated name keeps its last one. Both forms are members, so they outlast the call.
    ptree launch(const std::string &raw_query = "appid=10003&corever=1&rikeyid=7") {
      raw_ = raw_query;
      // A "clipboard=1" from an earlier call would otherwise still be found by the lookup.
      query_.clear();
      std::size_t start = 0;
      while (start < raw_.size()) {
        auto end = raw_.find('&', start);
        auto pair = raw_.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto equals = pair.find('=');
        query_[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
        start = end == std::string::npos ? raw_.size() : end + 1;
      }
      // The first address is the host's, which ends up in the session URL; the second is the
      // client's, which the proxy is started for.
      pairhttp::launch_request_t request {rtsp_stream::query_lookup(query_), boost::asio::ip::make_address("192.168.122.1"),
                                          boost::asio::ip::make_address("192.168.122.9"), raw_, {}};
      ptree tree;
      pairhttp::vm_launch::forward_launch(guest_.side(), 3, request, tree);
      return tree;
    }

    static std::string at(const ptree &tree, const std::string &path) {
      return tree.get<std::string>(path, "(absent)");
    }

    // In the order sent, so a comparison also proves that nothing else was asked of the guest.
    std::vector<std::string> targets() const {
      std::vector<std::string> all;
      for (const auto &request : guest_.sent) {
        all.push_back(request.target);
      }
      return all;
    }

    scripted_guest guest_;
    std::string raw_;
    std::map<std::string, std::string> query_;
  };

  // Walks the steps of a forwarded launch in turn, each failing once. A transport failure or an
  // unusable answer becomes 502, while the guest's own refusal keeps its code: HTTP 404 stays 404,
  // and a "503 Busy" in the XML comes through with its message. An XML status of 200 without a
  // session URL is still a failure.
  TEST_F(VmLaunchForwarding, Refusals) {
    struct case_t {
      const char *what;
      std::function<void(scripted_guest &)> arrange;
      std::string code;
      std::string message;
    } cases[] = {
      {"guest not ready", [](auto &g) { g.ready = false; }, "503",
       "Guest Veltrane is not ready; waiting for guest discovery or recovery."},
      {"GPU on the host", [](auto &g) { g.gpu = false; }, "409",
       "The GPU is not assigned to this VM. Stop the VM, then start it from the Quillmere client \xe2\x80\x94 the GPU is "
       "passed through when the VM is started from the client."},
      {"no proxy session", [](auto &g) { g.session = -1; }, "503", "Failed to create proxy session"},
      {"guest unreachable", [](auto &g) { g.launches = {{-1, "{}"}}; }, "502", "VM proxy request failed"},
      {"guest 404", [](auto &g) { g.launches = {{404, "<root/>"}}; }, "404", "VM proxy request failed"},
      {"no XML", [](auto &g) { g.launches = {{200, "not xml <"}}; }, "502", "Invalid VM response"},
      {"no root", [](auto &g) { g.launches = {{200, "<other/>"}}; }, "502", "Invalid VM response"},
      {"no URL, no message", [](auto &g) { g.launches = {{200, "<root status_code=\"200\"/>"}}; }, "502",
       "VM launch failed (no RTSP session URL)"},
      {"guest busy", [](auto &g) { g.launches = {{200, "<root status_code=\"503\" status_message=\"Busy\"/>"}}; }, "503", "Busy"},
      {"proxy does not start", [](auto &g) { g.launches = {{200, good_reply}}; g.starts = false; }, "503",
       "Failed to start proxy session"},
      {"unusable URL", [](auto &g) { g.launches = {{200, good_reply}}; g.rewritten = "http://x"; }, "502",
       "Failed to rewrite VM RTSP URL"},
    };
    for (const auto &c : cases) {
      guest_ = {};
      c.arrange(guest_);
      auto tree = launch();
      EXPECT_EQ(at(tree, "root.<xmlattr>.status_code"), c.code) << c.what;
      EXPECT_EQ(at(tree, "root.<xmlattr>.status_message"), c.message) << c.what;
      // Common to every row: the client is told that no session exists, gets no URL to connect to,
      // and no retry pause took place.
      EXPECT_EQ(at(tree, "root.gamesession"), "0") << c.what;
      EXPECT_EQ(at(tree, "root.sessionUrl0"), "(absent)") << c.what;
      EXPECT_TRUE(guest_.pauses.empty()) << c.what;
    }
  }

  TEST_F(VmLaunchForwarding, SuccessPointsTheClientAtTheProxy) {
    // The guest's session number is 7 rather than the usual 1, so the check below shows that it is
    // passed on and not made up.
    guest_.launches = {{200, "<root status_code=\"200\"><sessionUrl0>rtspenc://10.0.0.5:48010</sessionUrl0>"
                             "<gamesession>7</gamesession></root>"}};
    auto tree = launch();
    EXPECT_EQ(at(tree, "root.<xmlattr>.status_code"), "200");
    // Three things change from the guest's URL: the scheme becomes clear RTSP, the host becomes
    // the address the client reached, and the port becomes the proxy's 48100.
    EXPECT_EQ(at(tree, "root.sessionUrl0"), "rtsp://192.168.122.1:48100");
    EXPECT_EQ(at(tree, "root.gamesession"), "7");
    EXPECT_EQ(at(tree, "root.ClipboardSession"), "(absent)");
    EXPECT_EQ(guest_.proxy_client, "192.168.122.9") << "the proxy carries the launching client's stream only";
    // The guest starts its own Desktop with clear RTSP; the rest is the client's.
    EXPECT_EQ(targets(), (std::vector<std::string> {"/applist", "/launch?appid=881&corever=0&rikeyid=7"}));
    EXPECT_FALSE(guest_.sent[1].with_flag);
  }

  TEST_F(VmLaunchForwarding, LaunchTargets) {
    using pairhttp::vm_launch::desktop_id_from_app_list;
    using pairhttp::vm_launch::rewrite_launch_target;
    // Replacement happens in place and keeps the order. It goes by parameter name, so the value in
    // "x=appid" is left alone, and a target without "appid" does not gain one.
    EXPECT_EQ(rewrite_launch_target("/launch?rikeyid=7&appid=10003", 881), "/launch?rikeyid=7&appid=881");
    EXPECT_EQ(rewrite_launch_target("/launch?corever=1&x=appid", 5), "/launch?corever=0&x=appid");
    EXPECT_EQ(rewrite_launch_target("/launch?rikeyid=1", 5), "/launch?rikeyid=1");
    struct {
      const char *list;
      // The first application titled exactly "Desktop" wins, hence 12 and not 13. A list without
      // one, an id that is not a number, a title in lower case, broken XML or another root element
      // gives the fixed fallback id.
      int id;
    } lists[] {
      {"<root><App><AppTitle>Desktop</AppTitle><ID>12</ID></App><App><AppTitle>Desktop</AppTitle><ID>13</ID></App></root>", 12},
      {"<root><App><AppTitle>Steam</AppTitle><ID>5</ID></App></root>", 958645192},
      {"<root><App><AppTitle>Desktop</AppTitle><ID>x</ID></App></root>", 958645192},
      {"<root><App><AppTitle>desktop</AppTitle><ID>4</ID></App></root>", 958645192},
      {"garbage <", 958645192},
      {"<other/>", 958645192},
    };
    for (const auto &c : lists) {
      EXPECT_EQ(desktop_id_from_app_list(c.list), c.id) << c.list;
    }
  }

  TEST_F(VmLaunchForwarding, AStickyLaunchIsCancelledAndRetriedOnce) {
    // The guest refuses inside the XML while HTTP itself says 200, so the retry has to be
    // triggered by the parsed answer.
    const std::string busy = "<root status_code=\"400\" status_message=\"An app is already running on this host\"/>";
    guest_.launches = {{200, busy}, {200, good_reply}};
    auto tree = launch();
    EXPECT_EQ(at(tree, "root.<xmlattr>.status_code"), "200");
    // The application list is fetched once; the retry repeats the very same target after the
    // cancel.
    EXPECT_EQ(targets(), (std::vector<std::string> {"/applist", "/launch?appid=881&corever=0&rikeyid=7", "/cancel",
                                                    "/launch?appid=881&corever=0&rikeyid=7"}));
    EXPECT_EQ(guest_.pauses, (std::vector<std::chrono::milliseconds> {std::chrono::milliseconds(400)}));

    struct {
      std::pair<int, std::string> second;
      std::string code, message;
    } retries[] {
      {{200, busy}, "400", "An app is already running on this host"},
      {{-1, ""}, "502", "VM proxy request failed on retry"},
      {{200, "nope"}, "502", "Invalid VM response on retry"},
    };
    for (const auto &c : retries) {
      guest_ = {};
      // The third answer would succeed. It must still be in the queue afterwards, which proves
      // that the second answer was final whatever it was.
      guest_.launches = {{200, busy}, c.second, {200, good_reply}};
      tree = launch();
      EXPECT_EQ(at(tree, "root.<xmlattr>.status_code"), c.code) << c.second.second;
      EXPECT_EQ(at(tree, "root.<xmlattr>.status_message"), c.message) << c.second.second;
      EXPECT_EQ(guest_.launches.size(), 1u) << "no second retry";
    }
  }

  TEST_F(VmLaunchForwarding, ClipboardRouteToTheGuest) {
    // 32 lower-case digits, decoded to a route id of 16 bytes; the client gets the text form back
    // unchanged.
    const std::string id_hex = "00112233445566778899aabbccddeeff";
    auto with_clipboard = [&](const std::string &session) {
      return "<root status_code=\"200\"><sessionUrl0>rtsp://10.0.0.5:48010</sessionUrl0><ClipboardProtocol>1</ClipboardProtocol>"
             "<ClipboardSession>" + session + "</ClipboardSession></root>";
    };
    guest_.launches = {{200, with_clipboard(id_hex)}};
    auto tree = launch("appid=10003&clipboard=1");
    EXPECT_EQ(at(tree, "root.ClipboardProtocol"), "1");
    EXPECT_EQ(at(tree, "root.ClipboardSession"), id_hex);
    ASSERT_EQ(guest_.route_id.size(), 16u);
    EXPECT_EQ(guest_.route_id[15], '\xff');

    // The route lives with the proxy session's stop flag.
    ASSERT_TRUE(guest_.route_alive && guest_.route_forward);
    EXPECT_TRUE(guest_.route_alive());
    EXPECT_EQ(guest_.route_forward("envelope"), (std::pair<int, std::string> {200, "receipt"}));
    // Refers into the `sent` vector, so it has to be read before the next forward adds an entry
    // and may move the storage.
    const auto &relayed = guest_.sent.back();
    EXPECT_EQ(relayed.method, "POST");
    EXPECT_EQ(relayed.body, "envelope");
    EXPECT_EQ(relayed.headers, "Content-Type: application/octet-stream\r\n");
    EXPECT_TRUE(relayed.with_flag);
    // 700 is no HTTP status, so it is replaced by 502 while the body is passed on.
    guest_.clipboard_answer = {700, "odd"};
    EXPECT_EQ(guest_.route_forward("envelope"), (std::pair<int, std::string> {502, "odd"}));
    guest_.flag->store(true);
    EXPECT_FALSE(guest_.route_alive());
    // Taken after the flag is set. Both forwards below must answer 403 by themselves, leaving the
    // count as it is.
    const auto sent = guest_.sent.size();
    EXPECT_EQ(guest_.route_forward("envelope"), (std::pair<int, std::string> {403, ""}));
    // Now the flag is gone altogether. An expired pointer has to count as stopped, the same as a
    // flag that reads true.
    guest_.flag.reset();
    EXPECT_EQ(guest_.route_forward("envelope"), (std::pair<int, std::string> {403, ""}));
    EXPECT_EQ(guest_.sent.size(), sent);

    // Reasons to leave the clipboard out: an id in upper case, an id too short, a client that
    // declined or did not ask, and a route that could not be registered. The launch itself still
    // succeeds in each case; only the clipboard fields are dropped from the reply.
    struct {
      std::string query, session;
      bool accepted;
    } declined[] {
      {"appid=10003&clipboard=1", "00112233445566778899AABBCCDDEEFF", true},
      {"appid=10003&clipboard=1", "0011", true},
      {"appid=10003&clipboard=0", id_hex, true},
      {"appid=10003", id_hex, true},
      {"appid=10003&clipboard=1", id_hex, false},
    };
    for (const auto &c : declined) {
      guest_ = {};
      guest_.accept_route = c.accepted;
      guest_.launches = {{200, with_clipboard(c.session)}};
      tree = launch(c.query);
      EXPECT_EQ(at(tree, "root.<xmlattr>.status_code"), "200") << c.query << " " << c.session;
      EXPECT_EQ(at(tree, "root.ClipboardSession"), "(absent)") << c.query << " " << c.session;
    }
  }

}  // namespace
