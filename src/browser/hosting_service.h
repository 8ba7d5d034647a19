#pragma once
// Browser hosting: the host starts the gateway program as a child, listens
// on a loopback port for its bridge connections, reads the first record of
// each and hands it to its handler, turns an "attach" with a valid ticket
// into the one browser session, and watches the gateway, which is not
// restarted once it has ended; what the gateway writes on its standard
// error goes into the host's log. Only the host's own user may connect.

#include "browser/bridge_worker.h"
#include "browser/control_state.h"
#include "browser/gateway_output.h"
#include "browser/password_checks.h"
#include "browser/record_parsing.h"
#include "foundation/deinit.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/process/child.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace browser {

  inline constexpr std::size_t clipboard_worker_limit = 8;

  class service: public platf::deinit_t {
  public:
    // Raises on failure, leaving nothing running.
    service();
    // Stops the loop and every worker and session, kills the gateway, frees
    // the capture reservation and publishes "Browser hosting stopped.".
    ~service() override;

  private:
    // Lets the bridge's tests reach the control state (its clipboard lock).
    friend struct service_test_access;

    // A connection whose first record has not arrived yet; several wait side
    // by side, each with its own deadline.
    struct first_record_wait {
      bridge_socket socket;
      std::vector<std::uint8_t> pending;
      std::chrono::steady_clock::time_point deadline;
    };

    void run();
    bool gateway_lost(std::chrono::steady_clock::time_point &last_check);
    void end_session_or_ticket();
    void accept_pending();
    void serve_waiting();
    void take_record(bridge_socket &socket, std::vector<std::uint8_t> body);
    void finish_parsed_records();
    void dispatch(bridge_socket &socket, const nlohmann::json &record);
    void start_sign_in(bridge_socket &socket, const nlohmann::json &record);
    void finish_sign_ins();
    void attach(bridge_socket &socket, const nlohmann::json &record);
    void start_clipboard_worker(bridge_socket &socket, const nlohmann::json &record);
    void finish_after_loop();

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    gateway_output gateway_output_;
    boost::process::child gateway_process_;
    std::thread accept_thread_;
    std::thread session_thread_;
    worker_list clipboard_workers_;
    worker_list transfer_workers_;
    std::atomic<bool> stopping_ {false};
    std::atomic<bool> session_finished_ {false};
    control_state control_;
    std::list<first_record_wait> waiting_;
    // These hold bridge sockets, so they go before io_ does.
    password_checks password_checks_;
    record_parsing record_parsing_;
  };

  // The host's start-up calls this once; null when browser hosting is off or
  // could not start (then logged and published as status "error").
  std::unique_ptr<platf::deinit_t> start_hosting();

}  // namespace browser
