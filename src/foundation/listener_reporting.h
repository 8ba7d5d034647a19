#pragma once
// What a core TCP listener tells the supervisor: "bound" after bind,
// "listening" before its first accept, then a heartbeat every second.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace host_supervision {

  // Logs the listener's address and, supervised, sends the event; "listening"
  // also sets the listener's bit. Throws boost::system::system_error.
  void report_listener_event(std::string_view name, boost::asio::ip::tcp::acceptor &acceptor);

  // Marks the descriptor close-on-exec, then reports "bound".
  void report_listener_bound(boost::asio::ip::tcp::acceptor &acceptor);

  class listener_watch {
  public:
    struct heartbeat_state: std::enable_shared_from_this<heartbeat_state> {
      heartbeat_state(const boost::asio::any_io_executor &executor, std::uint16_t port): timer(executor), port(port) {}
      boost::asio::steady_timer timer;
      std::uint16_t port;
    };

    // Only the first call reports "listening"; supervised, it starts the heartbeat.
    void start(boost::asio::ip::tcp::acceptor &acceptor);

    // Cancels the heartbeat.
    void stop();

    bool started() const { return started_; }
    const std::shared_ptr<heartbeat_state> &heartbeat() const { return heartbeat_; }

  private:
    bool started_ = false;
    std::shared_ptr<heartbeat_state> heartbeat_;
  };

  // Free-function form used by listeners that are no HTTP server.
  inline void start_listener_watch(listener_watch &watch, boost::asio::ip::tcp::acceptor &acceptor) {
    watch.start(acceptor);
  }

}  // namespace host_supervision
