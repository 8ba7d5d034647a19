#pragma once
// The asynchronous HTTP/1.1 server family: everything that does not depend on
// how a connection is accepted. One event loop per server; with one thread
// running it, a server's handlers never run in parallel.
//
// The framework logs nothing: connection-level failures go to the optional
// error_callback. It never answers a malformed or unroutable request; the only
// replies it writes on its own are "413 Payload Too Large" and the "500" of a
// route handler that threw before it wrote anything.

#include "httpkit/header_map.h"
#include "httpkit/route_pattern.h"
#include "httpkit/scope_runner.h"
#include "httpkit/server_settings.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace httpkit {

  namespace detail {
    // TLS streams get a handshake after the accept; plain sockets go straight to reading.
    template <class S>
    inline constexpr bool is_tls_stream = std::is_base_of_v<boost::asio::ssl::stream_base, S>;
  }  // namespace detail

  template <class S>
  class ServerBase {
  public:
    class Connection;
    class Session;
    class Request;
    class Content;
    class Response;

    using route_handler = std::function<void(std::shared_ptr<Response>, std::shared_ptr<Request>)>;
    using error_handler = std::function<void(std::shared_ptr<Request>, const boost::system::error_code &)>;
    using upgrade_handler = std::function<void(std::unique_ptr<S> &, std::shared_ptr<Request>)>;
    // A route handler that threw, with the exception's text.
    using handler_failure_handler = std::function<void(std::shared_ptr<Request>, std::string_view reason)>;

    // Registry of the server's open connections; every connection's deleter shares it.
    class Connections {
    public:
      std::mutex mutex;
      std::unordered_set<Connection *> entries;
      std::unordered_set<Connection *> live;  // every connection not yet destroyed, shut down or not
      // Accepted connections under the connection limits, until destroyed.
      std::size_t admitted = 0;
      std::map<boost::asio::ip::address, std::size_t> admitted_per_address;  // by address_key
    };

    class Connection: public std::enable_shared_from_this<Connection> {
    public:
      template <class... SocketArgs>
      explicit Connection(std::shared_ptr<ScopeRunner> scope, SocketArgs &&...socket_args);

      // 0 (or less) removes the time limit of the current phase; more replaces
      // the armed timer. The wait holds only a weak reference to the connection.
      void arm_connection_timer(std::int64_t seconds);
      void cancel_connection_timer() noexcept;

      // Shuts the TCP socket down both ways and aborts its pending operations;
      // the descriptor closes when the connection is destroyed.
      void shut_down_socket() noexcept;
      // Shuts the socket down and closes its descriptor at once.
      void close_socket() noexcept;

      // Destroys the socket, strand and timer while their event loop still
      // exists; for connections that outlive their server.
      void release_io_objects() noexcept;

      std::shared_ptr<ScopeRunner> handler_scope;
      std::unique_ptr<S> socket;  // null once an upgrade callback took it over, or the server is gone
      std::optional<boost::asio::strand<boost::asio::any_io_executor>> write_strand;
      std::unique_ptr<boost::asio::steady_timer> timer;
      // Set while the connection counts against the connection limits.
      std::optional<boost::asio::ip::address> admitted_address;

    private:
      static void on_connection_timeout(const std::weak_ptr<Connection> &connection, const boost::system::error_code &error);
    };

    // Reads the request body from the request's content buffer, which it does not own.
    class Content: public std::istream {
    public:
      explicit Content(boost::asio::streambuf &buffer): std::istream(&buffer) {}
    };

    class Request {
    public:
      Request(std::size_t buffer_limit, std::weak_ptr<Connection> connection,
              std::unique_ptr<boost::asio::streambuf> carried_header_buffer = nullptr, std::size_t header_limit = 0);

      // Both give IPv4 0.0.0.0 port 0 once the connection or its socket is gone.
      boost::asio::ip::tcp::endpoint peer_endpoint() const noexcept;
      boost::asio::ip::tcp::endpoint host_endpoint() const noexcept;

      std::unique_ptr<boost::asio::streambuf> header_buffer;
      boost::asio::streambuf content_buffer;
      std::weak_ptr<Connection> connection;
      std::string method, path, query_string, http_version;
      Content content;
      header_map headers;
      std::smatch route_match;
      std::chrono::system_clock::time_point headers_received_at;
      // Set before on_payload_too_large: the body passed the limit and was not read whole.
      bool content_over_limit = false;

    private:
      boost::asio::ip::tcp::endpoint socket_endpoint(bool remote) const noexcept;
    };

    // One request on one connection.
    class Session {
    public:
      Session(std::size_t buffer_limit, std::shared_ptr<Connection> connection,
              std::unique_ptr<boost::asio::streambuf> carried_header_buffer = nullptr, std::size_t header_limit = 0);

      // For a header hook that admits one route's larger bodies: this request
      // gets a body buffer of `limit` bytes instead of the server's limit, with
      // its head and what was read past it carried over. Later requests on the
      // connection get the server's limit again.
      void allow_body_up_to(std::size_t limit);

      std::shared_ptr<Connection> connection;
      std::shared_ptr<Request> request;
    };

    // The reply stream of one request. Under the owner that write() hands to a
    // route handler, what was written is sent when the last copy is released.
    class Response: public std::enable_shared_from_this<Response>, public std::ostream {
    public:
      using completion = std::function<void(const boost::system::error_code &)>;

      Response(std::shared_ptr<Session> session, std::int64_t content_timeout_seconds);

      Response &write_reply(int status, std::string_view content, const header_map &headers = {});
      Response &write_empty_reply(int status, const header_map &headers = {});
      Response &write_stream_reply(int status, std::istream &content, const header_map &headers = {});
      Response &write_header_block(const header_map &headers, std::int64_t length);

      // Queues what was written so far for sending now; the completion runs
      // once those bytes are written or have failed.
      void send(completion done = nullptr);

      std::unique_ptr<boost::asio::streambuf> output_buffer;
      std::shared_ptr<Session> session;
      std::int64_t content_timeout_seconds;
      std::mutex send_queue_mutex;
      std::list<std::pair<std::shared_ptr<boost::asio::streambuf>, completion>> send_queue;
      bool close_connection_after_response = false;
      // Under send_queue_mutex: send() has handed bytes to the socket.
      bool sent_early = false;

    private:
      void write_status_line(int status);
      void send_next_queued();  // send_queue_mutex held
      void on_queued_write(const boost::system::error_code &error);
    };

    explicit ServerBase(std::uint16_t port);
    virtual ~ServerBase();
    ServerBase(const ServerBase &) = delete;
    ServerBase &operator=(const ServerBase &) = delete;

    // Binds, listens and, with an owned event loop, runs it on the calling
    // thread until shut_down. Throws boost::system::system_error naming the failed step.
    void start(const std::function<void(std::uint16_t)> &on_started = nullptr);

    // Any thread, any time; never throws. The sockets belong to the event
    // loop, so the work runs on a thread of the loop: at once when called
    // there or while no thread runs the loop, otherwise posted to it and
    // waited for, after the handler running there. Extra worker threads
    // still run their own handlers beside it. An owned loop is known to run;
    // one owned by others is not, so its owner calls this on the loop's
    // thread or after the loop has stopped.
    void shut_down() noexcept;

    // Serve on a TCP socket the caller has bound already (start then only
    // listens on it); the server owns the descriptor from here on.
    void adopt_listener(int bound_socket) noexcept { adopted_listener = bound_socket; }

    // Runs a route handler with a reply object that is sent on release. A
    // handler that throws before it wrote anything is answered "500".
    void write(const std::shared_ptr<Session> &session, const route_handler &handler);

    server_settings settings;
    std::map<route_pattern, std::map<std::string, route_handler>> routes;
    std::map<std::string, route_handler> default_routes;
    error_handler error_callback;
    // Called besides error_callback when a route handler threw, so that the
    // server's owner can say which request failed and why.
    handler_failure_handler handler_failure_callback;
    upgrade_handler upgrade_callback;
    std::shared_ptr<boost::asio::io_context> event_loop;

  protected:
    virtual void after_bind() {}
    virtual void start_accept() = 0;
    // True lets the framework go on; false: the derived server answered or took the request over.
    // Runs before the framework judges the body's framing.
    virtual bool on_request_headers(const std::shared_ptr<Session> &session);
    // True: the derived server reads the body (still in header_buffer) and answers.
    // Runs for every declared length, before the body limit applies.
    virtual bool on_request_content(const std::shared_ptr<Session> &session, std::uint64_t content_length);
    // TLS servers: runs after a successful handshake; reads the first request.
    virtual void on_handshake_complete(const std::shared_ptr<Session> &session);
    // A body beyond the limit: by default "413 Payload Too Large" and the
    // connection ends. Derived servers may answer in their own words.
    virtual void on_payload_too_large(const std::shared_ptr<Session> &session);

    template <class... SocketArgs>
    std::shared_ptr<Connection> create_connection(SocketArgs &&...socket_args);
    // One asynchronous accept into the connection's TCP socket.
    void accept_into(const std::shared_ptr<Connection> &connection);
    void read_request(const std::shared_ptr<Session> &session);
    // What the framework does with a body of `length` bytes when the content
    // hook declines it: read it into memory under the request's limit (413
    // past it), then route the request. For a hook that looked at the head,
    // or at the first body bytes, and lets the request go on.
    void read_content(const std::shared_ptr<Session> &session, std::uint64_t length);
    // The pattern that routing chooses for the request's method and path,
    // with its groups in route_match; null when only a default route can answer.
    const route_pattern *matching_route(Request &request) const;

  private:
    std::mutex start_mutex;
    bool owns_event_loop = false;
    int adopted_listener = -1;
    // Under start_mutex: an owned loop is being run by start.
    bool loop_running = false;
    // Signalled under start_mutex when a posted shut-down ran or the loop stopped running.
    std::condition_variable loop_progress;

  protected:
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;

  private:
    // Waits before the next accept while the process has no descriptor or
    // memory left (destroyed before the event loop it belongs to).
    std::unique_ptr<boost::asio::steady_timer> accept_retry_timer;
    unsigned accept_failures = 0;
    void retry_accept_later();

    std::vector<std::thread> worker_threads;
    std::shared_ptr<Connections> connections;
    std::shared_ptr<ScopeRunner> handler_scope;

    static void release_connection(const std::shared_ptr<Connections> &registry, Connection *connection) noexcept;
    // start_mutex held, on a thread that runs the loop or while none does.
    void close_listener_and_connections() noexcept;
    // start_mutex held through `lock`, which the wait lets go of.
    void shut_down_on_loop(std::unique_lock<std::mutex> &lock) noexcept;
    // start_mutex held; the loop is no longer run by start.
    void end_loop_run() noexcept;
    boost::asio::ip::tcp::endpoint bind_endpoint() const;
    void open_listening_socket(boost::asio::ip::tcp::endpoint endpoint);
    void report_error(const std::shared_ptr<Request> &request, const boost::system::error_code &error);

    void accept_handler(const std::shared_ptr<Connection> &connection, const boost::system::error_code &error);
    // False when the accepted connection would pass a connection limit.
    bool admit_connection(Connection &connection);
    void handshake_handler(const std::shared_ptr<Session> &session, const boost::system::error_code &error);
    void on_header_block(const std::shared_ptr<Session> &session, const boost::system::error_code &error, std::size_t head_size);
    // A read completion that reports a failed read and otherwise goes on with next().
    template <class Next>
    auto then_if_read(const std::shared_ptr<Session> &session, Next next);
    void read_body_by_length(const std::shared_ptr<Session> &session, std::uint64_t length);
    void read_chunked_body(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer);
    void on_chunk_size_line(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer,
                            const boost::system::error_code &error, std::size_t line_size);
    void read_chunk_end(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer, bool last);
    void after_chunk(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer, bool last);
    void refuse_payload(const std::shared_ptr<Session> &session);
    std::shared_ptr<Session> new_session(const std::shared_ptr<Connection> &connection,
                                         std::unique_ptr<boost::asio::streambuf> carried_header_buffer = nullptr) const;
    void dispatch_request(const std::shared_ptr<Session> &session);
    void send_on_release(const std::shared_ptr<Response> &response);
    void answer_failed_handler(const std::shared_ptr<Response> &response, std::string_view reason) noexcept;
    void after_response_sent(const std::shared_ptr<Response> &response, const boost::system::error_code &error);
  };

}  // namespace httpkit

#include "httpkit/detail/server_lifecycle.h"
#include "httpkit/detail/connection_handling.h"
#include "httpkit/detail/request_reading.h"
#include "httpkit/detail/response.h"
