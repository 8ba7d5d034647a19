// Requests forwarded to a guest's pairing server: a Python TLS server on
// 127.0.0.2 plays the guest behind a running proxy session.

#include "foundation/config.h"
#include "support/free_ports.h"
#include "support/tls_answer_server.h"
#include "vm/guest_proxy.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

  using vm::GuestProxyRegistry;

  // Both texts are compared whole, so rewording an error in the registry breaks these tests. The
  // first answers for a session id or stop flag that no longer matches, the second for a request
  // to a live session that failed.
  const std::string not_found = R"({"error":"session not found"})";
  const std::string failed = R"({"error":"proxy request failed or cancelled"})";

  class GuestForwarding: public ::testing::Test {
  protected:
    void SetUp() override {
      // Claimed once per process, so the tests share six ports, just enough for VM 0. That is why
      // TearDown has to free them before the next SetUp.
      static const int start = test_support::free_port_run(6);
      ASSERT_GT(start, 0);
      registry_.start(start, start + 5);
      // The host presents its own identity to the guest.
      const auto &identity = test_support::test_tls_files().client;
      config::pairing.cert = identity.certificate;
      config::pairing.pkey = identity.key;
    }

    void TearDown() override { registry_.shutdown(); }

    // Fills in the address and HTTPS port and leaves the other ports at their defaults. A refused
    // session comes back as -1, which the callers' ASSERT_GT catches.
    std::int32_t session_for(int https_port) {
      vm::GuestProxyTarget target;
      target.guest_ip = "127.0.0.2";
      target.https_port = https_port;
      return registry_.ensure_running_session(0, target);
    }

    GuestProxyRegistry &registry_ = GuestProxyRegistry::instance();
  };

  TEST_F(GuestForwarding, SendsTheFixedRequestAndReturnsTheGuestsAnswer) {
    test_support::tls_answer_server guest {"127.0.0.2"};
    guest.answer("404 Not Found", "gone");
    const auto id = session_for(guest.port());
    ASSERT_GT(id, 0);
    int status = 0;
    EXPECT_EQ(registry_.forward_https_request(id, "GET", "/applist", "", "", status), "gone");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(guest.last_request(), "GET /applist HTTP/1.1\r\nHost: 127.0.0.2:" + std::to_string(guest.port()) +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

    // The clipboard path takes 256 body bytes and no more.
    guest.answer("200 OK", std::string(256, 'x'));
    EXPECT_EQ(registry_.forward_https_request(id, "POST", "/api/clipboard/v1", "e", "", status), std::string(256, 'x'));
    EXPECT_EQ(status, 200);
    guest.answer("200 OK", std::string(257, 'x'));
    EXPECT_EQ(registry_.forward_https_request(id, "POST", "/api/clipboard/v1", "e", "", status), failed);
    EXPECT_EQ(status, -1);
    // One byte more than 8 MiB (8388608). The separate error text shows that the size is refused
    // as such, not reported as a failed exchange.
    EXPECT_EQ(registry_.forward_https_request(id, "POST", "/x", std::string(8388609, 'b'), "", status),
              R"({"error":"invalid proxy request"})");
  }

  TEST_F(GuestForwarding, RefusesStaleSessionsAndOldProtocols) {
    test_support::tls_answer_server guest {"127.0.0.2", 0, "tls10"};
    guest.answer("200 OK", "hi");
    const auto id = session_for(guest.port());
    ASSERT_GT(id, 0);
    int status = 0;
    EXPECT_EQ(registry_.forward_https_request(id, "GET", "/applist", "", "", status), failed);
    EXPECT_EQ(status, -1);

    EXPECT_EQ(registry_.forward_https_request(id + 1, "GET", "/applist", "", "", status), not_found);
    // Holding the flag as a shared pointer keeps the old run's identity across the restart. The id
    // is unchanged afterwards, but the restarted session has a new flag, so a request carrying
    // `before` is answered as if the session were gone.
    auto before = registry_.session_stop_flag(id).lock();
    ASSERT_TRUE(registry_.pause_session(id));
    ASSERT_TRUE(registry_.ensure_session_started(id));
    EXPECT_EQ(registry_.forward_https_request(id, "GET", "/applist", "", "", status, before), not_found);
    registry_.stop_session(id);
    EXPECT_EQ(registry_.forward_https_request(id, "GET", "/applist", "", "", status), not_found);

    registry_.shutdown();
    EXPECT_EQ(registry_.post_json_http("127.0.0.2", guest.port(), "/", "{}"), R"({"error":"proxy not initialized"})");
  }

  TEST_F(GuestForwarding, CancelReachesEveryGuestAndStopsItsSession) {
    test_support::tls_answer_server guest {"127.0.0.2"};
    guest.answer("200 OK", "<root cancel=\"1\"/>");
    const auto id = session_for(guest.port());
    ASSERT_GT(id, 0);
    registry_.cancel_all_sessions();
    // `rfind` with position 0 is a prefix test. Reading the request right after the call also
    // requires that the cancel was delivered before `cancel_all_sessions` returned.
    EXPECT_EQ(guest.last_request().rfind("GET /cancel HTTP/1.1\r\n", 0), 0u) << guest.last_request();
    EXPECT_TRUE(registry_.running_sessions().empty());
    EXPECT_EQ(registry_.proxy_https_port(id), -1);
  }

  TEST_F(GuestForwarding, AStopEndsAWaitingRequest) {
    test_support::tls_answer_server guest {"127.0.0.2", 0, "silent"};
    const auto id = session_for(guest.port());
    ASSERT_GT(id, 0);
    // The request blocks this thread, so the stop must come from another. The wait is bounded at
    // 2000 times 5 ms, about 10 s, and then stops anyway; the last check tells whether the request
    // had really arrived.
    std::thread stopper {[&] {
      // Stop once the request has reached the guest.
      for (int i = 0; i < 2000 && guest.last_request().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      registry_.stop_session(id);
    }};
    int status = 0;
    EXPECT_EQ(registry_.forward_https_request(id, "GET", "/launch", "", "", status), failed);
    // Joined before `guest` and `id` go out of scope, since the thread uses them by reference.
    stopper.join();
    EXPECT_FALSE(guest.last_request().empty());
  }

}  // namespace
