#pragma once
// A connection from its accept to its close: handshake, time-outs, reading
// each request head and the keep-alive decision. Included by server_base.h.

#include "httpkit/address_key.h"
#include "httpkit/detail/keep_alive.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <algorithm>
#include <cerrno>

namespace httpkit {

  namespace detail {
    // Long enough to mean "no limit" without overflowing the clock's nanoseconds.
    constexpr std::int64_t longest_timeout_seconds = std::int64_t {100} * 365 * 24 * 3600;

    // Accept failures that say the process ran out of descriptors or memory:
    // they pass as connections close, so the accept waits instead of spinning.
    inline bool accept_resources_exhausted(const boost::system::error_code &error) {
      if (error.category() != boost::system::system_category()) {
        return false;
      }
      return error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS || error.value() == ENOMEM;
    }

    // 100 ms after the first failure, doubling up to a second.
    inline std::chrono::milliseconds accept_retry_delay(unsigned failures_before) {
      return std::min(std::chrono::milliseconds(100) * (1u << std::min(failures_before, 4u)), std::chrono::milliseconds(1000));
    }
  }  // namespace detail

  template <class S>
  void ServerBase<S>::Connection::arm_connection_timer(std::int64_t seconds) {
    if (seconds <= 0 || !socket) {
      timer.reset();
      return;
    }
    auto fresh = std::make_unique<boost::asio::steady_timer>(socket->get_executor());
    fresh->expires_after(std::chrono::seconds(std::min(seconds, detail::longest_timeout_seconds)));
    fresh->async_wait([weak = this->weak_from_this()](const boost::system::error_code &error) {
      on_connection_timeout(weak, error);
    });
    // Destroying the previous timer ends its wait as aborted.
    timer = std::move(fresh);
  }

  template <class S>
  void ServerBase<S>::Connection::cancel_connection_timer() noexcept {
    if (timer) {
      try {
        timer->cancel();
      }
      catch (...) {
      }
    }
  }

  template <class S>
  void ServerBase<S>::Connection::shut_down_socket() noexcept {
    if (!socket) {
      return;
    }
    boost::system::error_code ignored;
    socket->lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket->lowest_layer().cancel(ignored);
  }

  template <class S>
  void ServerBase<S>::Connection::close_socket() noexcept {
    if (!socket) {
      return;
    }
    boost::system::error_code ignored;
    socket->lowest_layer().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket->lowest_layer().close(ignored);
  }

  template <class S>
  void ServerBase<S>::Connection::on_connection_timeout(const std::weak_ptr<Connection> &connection, const boost::system::error_code &error) {
    if (error) {
      return;
    }
    // The aborted read, write or handshake ends the connection in its own
    // handler. The descriptor goes now: a handler may hold the reply, and
    // with it the connection, long after its client has gone.
    if (auto alive = connection.lock()) {
      alive->close_socket();
    }
  }

  template <class S>
  void ServerBase<S>::accept_into(const std::shared_ptr<Connection> &connection) {
    acceptor->async_accept(connection->socket->lowest_layer(),
                           within_scope(connection->handler_scope, [this, connection](const boost::system::error_code &error) {
                             accept_handler(connection, error);
                           }));
  }

  template <class S>
  void ServerBase<S>::accept_handler(const std::shared_ptr<Connection> &connection, const boost::system::error_code &error) {
    if (detail::accept_resources_exhausted(error)) {
      // Reported once while it lasts; the pending connection waits in the backlog.
      if (accept_failures++ == 0) {
        report_error(std::make_shared<Request>(settings.request_buffer_limit, connection), error);
      }
      retry_accept_later();
      return;
    }
    if (error != boost::asio::error::operation_aborted) {
      accept_failures = 0;
      start_accept();
    }
    auto session = new_session(connection);
    if (error) {
      report_error(session->request, error);
      return;
    }
    if (!admit_connection(*connection)) {
      connection->close_socket();
      return;
    }
    boost::system::error_code ignored;
    connection->socket->lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);

    if constexpr (detail::is_tls_stream<S>) {
      connection->arm_connection_timer(settings.request_timeout_seconds);
      auto on_handshake = within_scope(connection->handler_scope, [this, session](const boost::system::error_code &error) {
        handshake_handler(session, error);
      });
      connection->socket->async_handshake(boost::asio::ssl::stream_base::server,
                                          [session, on_handshake](const boost::system::error_code &error) mutable {
                                            // The handshake phase is over, even for a server that is going away.
                                            session->connection->cancel_connection_timer();
                                            on_handshake(error);
                                          });
    }
    else {
      read_request(session);
    }
  }

  template <class S>
  bool ServerBase<S>::admit_connection(Connection &connection) {
    if (settings.connection_limit == 0 && settings.connection_limit_per_address == 0) {
      return true;
    }
    boost::system::error_code error;
    auto endpoint = connection.socket->lowest_layer().remote_endpoint(error);
    if (error) {
      return false;  // gone already
    }
    const auto address = address_key(endpoint.address());
    std::lock_guard lock(connections->mutex);
    auto &from_address = connections->admitted_per_address[address];
    bool over_total = settings.connection_limit > 0 && connections->admitted >= settings.connection_limit;
    bool over_address = settings.connection_limit_per_address > 0 && from_address >= settings.connection_limit_per_address;
    if (over_total || over_address) {
      if (from_address == 0) {
        connections->admitted_per_address.erase(address);
      }
      return false;
    }
    ++from_address;
    ++connections->admitted;
    connection.admitted_address = address;
    return true;
  }

  template <class S>
  void ServerBase<S>::retry_accept_later() {
    if (!accept_retry_timer) {
      accept_retry_timer = std::make_unique<boost::asio::steady_timer>(*event_loop);
    }
    accept_retry_timer->expires_after(detail::accept_retry_delay(accept_failures - 1));
    accept_retry_timer->async_wait(within_scope(handler_scope, [this](const boost::system::error_code &error) {
      if (!error && acceptor && acceptor->is_open()) {
        start_accept();
      }
    }));
  }

  template <class S>
  void ServerBase<S>::handshake_handler(const std::shared_ptr<Session> &session, const boost::system::error_code &error) {
    if (error) {
      report_error(session->request, error);
      return;
    }
    on_handshake_complete(session);
  }

  template <class S>
  void ServerBase<S>::read_request(const std::shared_ptr<Session> &session) {
    auto &connection = session->connection;
    connection->arm_connection_timer(settings.request_timeout_seconds);
    if (!connection->socket) {
      return;
    }
    // Bytes already buffered (a pipelined next request) are searched first.
    boost::asio::async_read_until(*connection->socket, *session->request->header_buffer, "\r\n\r\n",
                                  within_scope(connection->handler_scope, [this, session](const boost::system::error_code &error, std::size_t head_size) {
                                    on_header_block(session, error, head_size);
                                  }));
  }

  template <class S>
  void ServerBase<S>::after_response_sent(const std::shared_ptr<Response> &response, const boost::system::error_code &error) {
    auto &session = response->session;
    auto &request = session->request;
    session->connection->cancel_connection_timer();
    if (error) {
      report_error(request, error);
      return;
    }
    if (!request->header_buffer ||
        !detail::keep_connection_alive(response->close_connection_after_response, request->headers, request->http_version)) {
      return;
    }
    // The next request starts with whatever arrived after this one.
    auto next = new_session(session->connection, std::move(request->header_buffer));
    read_request(next);
  }

}  // namespace httpkit
