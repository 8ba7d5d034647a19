/*
 * Follows a TCP acceptor from bound to listening and checks what is logged, sent to the supervisor
 * and recorded as readiness. The fixture adds an event loop and one acceptor to the supervision
 * fixture. Reports need an open acceptor and a successful begin before them; a watch then
 * announces listening once and, under supervision, sends heartbeats from the acceptor's loop until
 * shutdown is requested.
 */
#include "foundation/listener_reporting.h"
#include "supervision_fixture.h"
#include "support/log_capture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <set>

using namespace std::chrono_literals;
using nlohmann::json;
using boost::asio::ip::tcp;

namespace {

  class ListenerReporting: public HostSupervision {
  protected:
    // A listener on a core port of this test's base port.
    tcp::acceptor &bind_core(int offset, const char *address = "127.0.0.1") {
      // Opening an open acceptor throws, so a test can call this once. It stops short of listen()
      // so that the bound and listening reports can be checked apart.
      acceptor_.open(boost::asio::ip::make_address(address).is_v6() ? tcp::v6() : tcp::v4());
      acceptor_.set_option(tcp::acceptor::reuse_address(true));
      acceptor_.bind({boost::asio::ip::make_address(address), static_cast<std::uint16_t>(config::host.port + offset)});
      return acceptor_;
    }

    // Declared before the acceptor, which uses it, and so destroyed after it.
    boost::asio::io_context loop_;
    tcp::acceptor acceptor_ {loop_};
  };

  TEST_F(ListenerReporting, UnsupervisedListeningLogsAndSetsTheBitOnce) {
    ASSERT_TRUE(host_supervision::begin());
    auto &acceptor = bind_core(21);
    log_capture log;
    host_supervision::report_listener_bound(acceptor);
    acceptor.listen();
    host_supervision::listener_watch watch;
    watch.start(acceptor);
    // Starting twice must not repeat the report, hence the exact count of 1 below.
    watch.start(acceptor);

    auto port = std::to_string(config::host.port + 21);
    EXPECT_EQ(log.count("Info: TCP bound [127.0.0.1]:" + port + " ipv6_only=0 timestamp="), 1);
    EXPECT_EQ(log.count("Info: TCP listening [127.0.0.1]:" + port + " ipv6_only=0 timestamp="), 1);
    EXPECT_EQ(watch.heartbeat(), nullptr);
    // Only this listener is up.
    for (int offset : {-5, 0, 1}) {
      host_supervision::mark_listener_listening(config::host.port + offset);
    }
    // Marking the other three completes the set only if start() had already marked base + 21.
    EXPECT_TRUE(host_supervision::core_ready());
  }

  TEST_F(ListenerReporting, ClosedAcceptorIsAnError) {
    ASSERT_TRUE(host_supervision::begin());
    // A closed acceptor has no local address to report.
    EXPECT_THROW(host_supervision::report_listener_event("bound", acceptor_), boost::system::system_error);
  }

  TEST_F(ListenerReporting, SupervisedEventsCarryTheSocketAndHeartbeatsFollow) {
    ASSERT_TRUE(begin_supervised());
    auto &acceptor = bind_core(0, "::1");
    host_supervision::report_listener_bound(acceptor);
    auto bound = receive();
    ASSERT_TRUE(bound);
    auto event = json::parse(*bound);
    std::set<std::string> members;
    for (auto &[name, value] : event.items()) {
      members.insert(name);
    }
    EXPECT_EQ(members, (std::set<std::string> {"address", "event", "inode", "ipv6_only", "monotonic", "port", "timestamp"}));
    EXPECT_EQ(event["event"], "bound");
    EXPECT_EQ(event["address"], "::1");
    EXPECT_EQ(event["port"], config::host.port);
    EXPECT_TRUE(event["inode"].is_string());
    boost::asio::ip::v6_only v6_only;
    // The default of this option depends on system settings, so the report is compared with the
    // socket's actual value.
    acceptor.get_option(v6_only);
    EXPECT_EQ(event["ipv6_only"], v6_only.value());

    acceptor.listen();
    host_supervision::listener_watch watch;
    watch.start(acceptor);
    watch.start(acceptor);
    // A second listening message from the repeated start would arrive next and fail the heartbeat
    // check.
    EXPECT_EQ(json::parse(receive().value())["event"], "listening");
    ASSERT_NE(watch.heartbeat(), nullptr);

    // The heartbeat runs on the listener's event loop.
    std::thread loop {[this] { loop_.run_for(2500ms); }};
    // The 3 seconds outlast the loop's 2.5, so a beat sent late in the run is still received.
    auto beat = receive(3s);
    ASSERT_TRUE(beat);
    auto heartbeat = json::parse(*beat);
    EXPECT_EQ(heartbeat["event"], "heartbeat");
    EXPECT_EQ(heartbeat["port"], config::host.port);
    EXPECT_EQ(heartbeat.size(), 3u);

    // Once shutdown is requested the heartbeat stops.
    shutdown_->set(true);
    loop.join();
    // Drains beats sent before the shutdown took effect, so the later silence is meaningful.
    while (receive(10ms)) {
    }
    // A loop that has run out of work counts as stopped and would return at once from the next run
    // without this.
    loop_.restart();
    loop_.run_for(1500ms);
    EXPECT_EQ(receive(10ms), std::nullopt);
    watch.stop();
  }

}  // namespace
