#pragma once
// Runs the process's RTSP server on a free loopback port for a whole test
// executable, and makes launch records for it.

#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "stream/launch_session.h"
#include "stream/neighbours.h"
#include "stream/rtsp_stream.h"
#include "support/eventually.h"
#include "support/free_ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace rtsp_test {

  class server_environment: public ::testing::Environment {
  public:
    // What the tests change of the host around the server. The server thread
    // calls its neighbours' entries without a lock, so they are installed once,
    // before it starts, and read these flags; a test flips a flag, never an entry.
    static inline std::atomic<bool> application_ready {true};
    static inline std::atomic<bool> browser_capture_held {false};

    void SetUp() override {
      process_mail_hub = safe::make_mail_hub();
      config::host.address_family = "ipv4";
      stream::reset_neighbours();
      auto &services = stream::neighbours();
      services.application_ready = [] { return application_ready.load(); };
      services.browser_capture_held = [] { return browser_capture_held.load(); };
      // A base whose ports are all free: ANNOUNCE starts the stream transport too.
      for (int attempt = 0; attempt < 5 && !thread_.joinable(); ++attempt) {
        config::host.port = test_support::free_base_port();
        const auto port = static_cast<std::uint16_t>(config::host.port + 21);
        shutdown_ = process_mail_hub->get_or_create_event<bool>("shutdown");
        thread_ = std::thread {rtsp_stream::start};
        // start() returns at once when the bind fails and raises "shutdown".
        const bool settled = test_support::eventually([&] { return test_support::tcp_listening(port) || shutdown_->is_set(); });
        if (!settled || shutdown_->is_set()) {
          shutdown_->set(true);
          thread_.join();
          shutdown_.reset();
        }
        else {
          rtsp_port = port;
        }
      }
      ASSERT_NE(rtsp_port, 0) << "the RTSP server could not bind";
    }

    void TearDown() override {
      shutdown_->set(true);
      thread_.join();
    }

    static inline std::uint16_t rtsp_port = 0;

  private:
    safe::mail_event_t<bool> shutdown_;
    std::thread thread_;
  };

  inline const std::vector<std::uint8_t> stream_key {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                                     0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

  inline rtsp_stream::launch_session_ptr make_launch(bool encrypted, std::optional<std::string> client = "127.0.0.1",
                                                     std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> query {{"rikey", "0F1E2D3C4B5A69788796A5B4C3D2E1F0"}, {"rikeyid", "5"}, {"uniqueid", "test-client"}};
    if (encrypted) {
      query["corever"] = "1";
    }
    for (auto &[name, value] : extra) {
      query[name] = value;
    }
    std::optional<boost::asio::ip::address> address;
    if (client) {
      address = boost::asio::ip::make_address(*client);
    }
    return rtsp_stream::build_launch_session(false, rtsp_stream::query_lookup(query), address);
  }

}  // namespace rtsp_test
