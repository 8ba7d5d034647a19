#pragma once
// Inside the RTSP server: the process-wide server object, one accepted
// connection, the command handlers' signature and the response writer.
// Every handler and timer completion runs on the one RTSP thread.

#include "stream/launch_session.h"
#include "stream/rtsp_frame.h"
#include "stream/rtsp_message.h"
#include "stream/session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace rtsp_stream {

  using tcp = boost::asio::ip::tcp;

  // Largest request, header included (for an encrypted one, its frame header too).
  inline constexpr std::size_t max_request_size = 2048;

  class rtsp_server_t;

  using message_handler_t = std::function<void(tcp::socket &sock, launch_session_t &launch, msg_t &&req)>;
  using cmd_func_t = std::function<void(rtsp_server_t *server, tcp::socket &sock, launch_session_t &launch, msg_t &&req)>;

  // One accepted connection; the asynchronous operations in flight keep it alive.
  class socket_t: public std::enable_shared_from_this<socket_t> {
  public:
    socket_t(boost::asio::io_context &io, message_handler_t handler):
        sock {io}, message_handler {std::move(handler)}, idle_timer_ {io} {}

    // Reads the next request into msg_buf at `begin`.
    void read();

    // Closes the connection when its request has not arrived within `limit`,
    // so that silent connections do not pile up.
    void close_if_idle(std::chrono::milliseconds limit);

    tcp::socket sock;
    message_handler_t message_handler;
    std::array<char, max_request_size> msg_buf {};
    char *crlf = nullptr;  // right after the header end of a plain request
    char *begin = msg_buf.data();
    launch_session_ptr session;  // the pending launch taken at accept

  private:
    void read_plaintext_payload();
    void handle_read_plaintext(const boost::system::error_code &ec, std::size_t bytes);
    void handle_plaintext_payload(const boost::system::error_code &ec, std::size_t bytes);
    void handle_read_encrypted_header(const boost::system::error_code &ec, std::size_t bytes);
    void handle_read_encrypted(const boost::system::error_code &ec, std::size_t bytes);

    // Answers 400 without options and closes; `close_log` names the closer
    // for a failing close (none: a failing close is not logged).
    void refuse(const char *close_log);

    char *buffer_end() { return msg_buf.data() + msg_buf.size(); }

    // A read aborted because close_if_idle closed the connection: nothing left to do.
    bool closed_as_idle(const boost::system::error_code &ec) const;

    encrypted_header_t encrypted_ {};  // of the frame being read
    boost::asio::steady_timer idle_timer_;
    bool closed_as_idle_ = false;
  };

  class rtsp_server_t {
  public:
    rtsp_server_t();
    ~rtsp_server_t();

    void map(const std::string &command, cmd_func_t handler);

    // 0 on success; on failure the error text is in `error`.
    int bind(bool ipv4_only, std::uint16_t port, std::string &error);

    // Runs handlers on the calling (RTSP) thread until shutdown is requested.
    void server_loop();

    // Ends accepting and the event loop; sessions are left alone.
    void stop();

    // Stops, joins and forgets sessions: all of them, or the stopping ones.
    void clear(bool all = true);

    std::uint16_t port() const { return port_; }

    boost::asio::io_context io;

    // ANNOUNCE enters the sessions it starts here.
    void insert_session(const stream::session_ptr &session);
    void remove_session(const stream::session_ptr &session);
    std::size_t session_set_size();

    // The pending launch.
    bool raise(launch_session_ptr launch);
    void clear_pending(std::uint32_t id);
    bool cancel_pending_from(const boost::asio::ip::address &address);
    launch_session_ptr pending();

  private:
    void accept_next();
    void handle_accept(const boost::system::error_code &ec);
    void dispatch(tcp::socket &sock, launch_session_t &launch, msg_t &&req);
    void arm_expiry(std::uint32_t id, std::chrono::steady_clock::time_point deadline);
    void expire(std::uint32_t id);
    void fail_listener(const std::string &error);

    std::uint16_t port_ = 0;
    tcp::acceptor acceptor_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<socket_t> next_socket_;
    std::uint32_t accept_retries_ = 0;
    std::uint32_t exhausted_waits_ = 0;  // accepts in a row that found no descriptor or memory
    boost::asio::steady_timer accept_retry_timer_;
    std::unordered_map<std::string, cmd_func_t> commands_;
    std::shared_ptr<void> listener_watch_;

    std::mutex session_mutex_;
    std::set<stream::session_ptr> sessions_;

    std::mutex pending_mutex_;
    launch_session_ptr pending_;
    boost::asio::steady_timer expiry_timer_;
  };

  rtsp_server_t &server();

  // Sends a response on the connection (encrypted when the launch asks for
  // it). Only the given options go out; the sequence number is not written.
  void send_response(tcp::socket &sock, launch_session_t &launch, rtsp_option_item *options, int status_code,
                     const char *status_text, int sequence_number, std::string_view payload = {});

  // Writes the whole buffer on the RTSP thread; a failure is logged and otherwise ignored.
  void send_tcp(tcp::socket &sock, std::string_view data);

  // Debug dump of a parsed message.
  void print_msg(const _RTSP_MESSAGE *msg);

  // OPTIONS, DESCRIBE, SETUP, ANNOUNCE and PLAY.
  void register_commands(rtsp_server_t &server);

}  // namespace rtsp_stream
