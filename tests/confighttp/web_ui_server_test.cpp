// The web UI server's life in this process: nothing binds once shutdown was
// requested; otherwise it serves until the "shutdown" event and then stops.
#include "confighttp/web_ui_server.h"

#include "foundation/supervision_fixture.h"
#include "foundation/web_credentials.h"
#include "support/free_ports.h"
#include "support/temp_directory.h"

#include <netinet/in.h>

#include <future>

using namespace std::chrono_literals;

namespace {

  // Gives the server a fresh certificate and key in a temporary directory and checks that its port
  // is free, so that a later successful connection can only mean this server.
  class WebUiServer: public HostSupervision {
  protected:
    void SetUp() override {
      HostSupervision::SetUp();
      config::pairing.cert = (files_ / "cert.pem").string();
      config::pairing.pkey = (files_ / "key.pem").string();
      ASSERT_EQ(create_tls_identity(config::pairing.pkey, config::pairing.cert), 0);
      // The web UI listens one port above the host's base port: a base of 5000 gives 5001.
      web_port_ = static_cast<std::uint16_t>(config::host.port + 1);
      ASSERT_TRUE(test_support::port_free(SOCK_STREAM, web_port_));
    }

    // Makes a new TCP connection to the loopback address and closes it at once. There is no TLS
    // handshake, so true means only that something is listening.
    bool accepts() const {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_port = htons(web_port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
      ::close(fd);
      return connected;
    }

    test_support::temp_directory files_ {"web-ui-server"};
    std::uint16_t web_port_ = 0;
  };

  TEST_F(WebUiServer, BindsNothingOnceShutdownWasRequested) {
    shutdown_->set(true);
    // start() blocks while it serves, so it runs on a thread of its own and the wait below can
    // time out.
    auto done = std::async(std::launch::async, [] { confighttp::start(); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(test_support::port_free(SOCK_STREAM, web_port_));
  }

  TEST_F(WebUiServer, ServesUntilTheShutdownEventThenStops) {
    auto done = std::async(std::launch::async, [] { confighttp::start(); });
    // Binding happens on the other thread at an unknown moment, so the port is polled for up to 30
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!accepts() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(accepts());
    // A wait of zero only asks for the state: the timeout shows that start() has not returned
    // while the port accepts connections.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    shutdown_->set(true);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(accepts());
  }

}  // namespace
