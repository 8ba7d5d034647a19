#pragma once
// Start, shut-down and destruction of a server, its connection registry and
// the per-request records. Included by server_base.h.

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace httpkit {

  namespace detail {
    // The head buffer never grows past 64 KiB, whatever the body limit.
    constexpr std::size_t header_buffer_cap = 65536;

    inline std::size_t header_buffer_limit(std::size_t request_buffer_limit, std::size_t header_limit) {
      return header_limit > 0 ? header_limit : std::min(request_buffer_limit, header_buffer_cap);
    }
  }  // namespace detail

  template <class S>
  template <class... SocketArgs>
  ServerBase<S>::Connection::Connection(std::shared_ptr<ScopeRunner> scope, SocketArgs &&...socket_args):
      handler_scope(std::move(scope)),
      socket(std::make_unique<S>(std::forward<SocketArgs>(socket_args)...)),
      write_strand(boost::asio::make_strand(socket->get_executor())) {}

  template <class S>
  void ServerBase<S>::Connection::release_io_objects() noexcept {
    timer.reset();
    write_strand.reset();
    socket.reset();
  }

  template <class S>
  ServerBase<S>::Request::Request(std::size_t buffer_limit, std::weak_ptr<Connection> owner,
                                  std::unique_ptr<boost::asio::streambuf> carried_header_buffer, std::size_t header_limit):
      header_buffer(carried_header_buffer ? std::move(carried_header_buffer) :
                                            std::make_unique<boost::asio::streambuf>(detail::header_buffer_limit(buffer_limit, header_limit))),
      content_buffer(buffer_limit),
      connection(std::move(owner)),
      content(content_buffer) {}

  template <class S>
  boost::asio::ip::tcp::endpoint ServerBase<S>::Request::socket_endpoint(bool remote) const noexcept {
    auto owner = connection.lock();
    if (!owner || !owner->socket) {
      return {};
    }
    boost::system::error_code error;
    auto &tcp = owner->socket->lowest_layer();
    auto endpoint = remote ? tcp.remote_endpoint(error) : tcp.local_endpoint(error);
    return error ? boost::asio::ip::tcp::endpoint {} : endpoint;
  }

  template <class S>
  boost::asio::ip::tcp::endpoint ServerBase<S>::Request::peer_endpoint() const noexcept {
    return socket_endpoint(true);
  }

  template <class S>
  boost::asio::ip::tcp::endpoint ServerBase<S>::Request::host_endpoint() const noexcept {
    return socket_endpoint(false);
  }

  template <class S>
  ServerBase<S>::Session::Session(std::size_t buffer_limit, std::shared_ptr<Connection> owner,
                                  std::unique_ptr<boost::asio::streambuf> carried_header_buffer, std::size_t header_limit):
      connection(std::move(owner)),
      request(std::make_shared<Request>(buffer_limit, connection, std::move(carried_header_buffer), header_limit)) {}

  template <class S>
  std::shared_ptr<typename ServerBase<S>::Session> ServerBase<S>::new_session(const std::shared_ptr<Connection> &connection,
                                                                              std::unique_ptr<boost::asio::streambuf> carried_header_buffer) const {
    return std::make_shared<Session>(settings.request_buffer_limit, connection, std::move(carried_header_buffer), settings.header_limit);
  }

  template <class S>
  void ServerBase<S>::Session::allow_body_up_to(std::size_t limit) {
    auto widened = std::make_shared<Request>(limit, request->connection, std::move(request->header_buffer));
    widened->method = std::move(request->method);
    widened->path = std::move(request->path);
    widened->query_string = std::move(request->query_string);
    widened->http_version = std::move(request->http_version);
    widened->headers = std::move(request->headers);
    widened->headers_received_at = request->headers_received_at;
    request = std::move(widened);
  }

  template <class S>
  ServerBase<S>::ServerBase(std::uint16_t port):
      connections(std::make_shared<Connections>()),
      handler_scope(std::make_shared<ScopeRunner>()) {
    settings.port = port;
  }

  template <class S>
  ServerBase<S>::~ServerBase() {
    // Waits for a running completion, then turns every later one into a no-op.
    handler_scope->stop();
    shut_down();
    if (!owns_event_loop) {
      return;  // a loop owned elsewhere is run and destroyed by its owner
    }
    // Connections still held (by a handler that kept a reply or session, or by
    // completions queued on the stopped loop) must not touch the loop after it
    // is destroyed with this server.
    std::lock_guard lock(connections->mutex);
    for (auto *connection : connections->live) {
      connection->release_io_objects();
    }
  }

  template <class S>
  bool ServerBase<S>::on_request_headers(const std::shared_ptr<Session> &) {
    return true;
  }

  template <class S>
  bool ServerBase<S>::on_request_content(const std::shared_ptr<Session> &, std::uint64_t) {
    return false;
  }

  template <class S>
  void ServerBase<S>::on_handshake_complete(const std::shared_ptr<Session> &session) {
    read_request(session);
  }

  template <class S>
  void ServerBase<S>::on_payload_too_large(const std::shared_ptr<Session> &session) {
    refuse_payload(session);
  }

  template <class S>
  boost::asio::ip::tcp::endpoint ServerBase<S>::bind_endpoint() const {
    if (settings.bind_address.empty()) {
      return {boost::asio::ip::address_v6::any(), settings.port};
    }
    // Throws for a text that is no address, before anything is opened.
    return {boost::asio::ip::make_address(settings.bind_address), settings.port};
  }

  template <class S>
  void ServerBase<S>::open_listening_socket(boost::asio::ip::tcp::endpoint endpoint) {
    boost::system::error_code error;
    acceptor->open(endpoint.protocol(), error);
    if (error == boost::asio::error::address_family_not_supported && settings.bind_address.empty()) {
      endpoint = {boost::asio::ip::address_v4::any(), settings.port};
      error.clear();
      acceptor->open(endpoint.protocol(), error);
    }
    if (error) {
      throw boost::system::system_error(error, "open");
    }
    acceptor->set_option(boost::asio::socket_base::reuse_address(settings.reuse_address), error);
    if (error) {
      throw boost::system::system_error(error, "set_option");
    }
    if (settings.fast_open) {
      int queue_length = 5;
      ::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &queue_length, sizeof(queue_length));
    }
    acceptor->bind(endpoint, error);
    if (error) {
      throw boost::system::system_error(error, "bind");
    }
  }

  template <class S>
  void ServerBase<S>::start(const std::function<void(std::uint16_t)> &on_started) {
    std::unique_lock lock(start_mutex);
    auto endpoint = bind_endpoint();
    if (!event_loop) {
      event_loop = std::make_shared<boost::asio::io_context>();
      owns_event_loop = true;
    }
    if (!acceptor) {
      acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(*event_loop);
    }
    if (adopted_listener >= 0) {
      sockaddr_storage bound {};
      socklen_t length = sizeof(bound);
      ::getsockname(adopted_listener, reinterpret_cast<sockaddr *>(&bound), &length);
      boost::system::error_code error;
      acceptor->assign(bound.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), adopted_listener, error);
      adopted_listener = -1;
      if (error) {
        throw boost::system::system_error(error, "assign");
      }
    }
    else {
      open_listening_socket(endpoint);
    }
    after_bind();

    boost::system::error_code error;
    auto bound = acceptor->local_endpoint(error);
    if (error) {
      throw boost::system::system_error(error, "local_endpoint");
    }
    acceptor->listen(4096, error);
    if (error) {
      throw boost::system::system_error(error, "listen");
    }
    start_accept();

    if (owns_event_loop && event_loop->stopped()) {
      event_loop->restart();
    }
    if (on_started) {
      boost::asio::post(*event_loop, [on_started, port = bound.port()] { on_started(port); });
    }
    if (!owns_event_loop) {
      return;
    }

    worker_threads.clear();
    for (std::size_t i = 1; i < settings.worker_thread_count; ++i) {
      worker_threads.emplace_back([loop = event_loop] { loop->run(); });
    }
    loop_running = settings.worker_thread_count >= 1;
    lock.unlock();
    try {
      if (settings.worker_thread_count >= 1) {
        event_loop->run();
      }
    }
    catch (...) {
      lock.lock();
      end_loop_run();
      throw;
    }
    lock.lock();
    for (auto &thread : worker_threads) {
      thread.join();
    }
    end_loop_run();
  }

  template <class S>
  void ServerBase<S>::end_loop_run() noexcept {
    loop_running = false;
    loop_progress.notify_all();
  }

  template <class S>
  void ServerBase<S>::shut_down() noexcept {
    std::unique_lock lock(start_mutex);
    if (!acceptor) {
      return;
    }
    // The loop's thread may be completing an accept into a connection's
    // socket right now: only that thread may touch the sockets.
    if (loop_running && !event_loop->get_executor().running_in_this_thread()) {
      shut_down_on_loop(lock);
      return;
    }
    close_listener_and_connections();
  }

  template <class S>
  void ServerBase<S>::shut_down_on_loop(std::unique_lock<std::mutex> &lock) noexcept {
    // Whichever comes first does the work: the posted task, or this thread
    // once no thread runs the loop any more (a loop already stopped never
    // gets to the task; a later start then finds it done and skips it).
    auto done = std::make_shared<bool>(false);
    try {
      boost::asio::post(*event_loop, within_scope(handler_scope, [this, done] {
                          std::lock_guard on_loop(start_mutex);
                          if (!*done) {
                            *done = true;
                            close_listener_and_connections();
                            loop_progress.notify_all();
                          }
                        }));
    }
    catch (...) {
      return;  // no memory for the task; the destructor's shut-down still closes everything
    }
    loop_progress.wait(lock, [&] { return *done || !loop_running; });
    if (!*done) {
      *done = true;
      close_listener_and_connections();
    }
  }

  template <class S>
  void ServerBase<S>::close_listener_and_connections() noexcept {
    if (!acceptor) {
      return;
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
    {
      std::lock_guard registry_lock(connections->mutex);
      for (auto *connection : connections->entries) {
        connection->shut_down_socket();
      }
      connections->entries.clear();
    }
    if (owns_event_loop) {
      event_loop->stop();
    }
  }

  template <class S>
  template <class... SocketArgs>
  std::shared_ptr<typename ServerBase<S>::Connection> ServerBase<S>::create_connection(SocketArgs &&...socket_args) {
    auto registry = connections;
    std::shared_ptr<Connection> connection(new Connection(handler_scope, std::forward<SocketArgs>(socket_args)...),
                                           [registry](Connection *released) { release_connection(registry, released); });
    std::lock_guard lock(registry->mutex);
    registry->entries.insert(connection.get());
    registry->live.insert(connection.get());
    return connection;
  }

  template <class S>
  void ServerBase<S>::release_connection(const std::shared_ptr<Connections> &registry, Connection *connection) noexcept {
    {
      std::lock_guard lock(registry->mutex);
      registry->entries.erase(connection);
      registry->live.erase(connection);
      if (connection->admitted_address) {
        --registry->admitted;
        auto counted = registry->admitted_per_address.find(*connection->admitted_address);
        if (counted != registry->admitted_per_address.end() && --counted->second == 0) {
          registry->admitted_per_address.erase(counted);
        }
      }
    }
    delete connection;
  }

  template <class S>
  void ServerBase<S>::report_error(const std::shared_ptr<Request> &request, const boost::system::error_code &error) {
    if (error_callback) {
      error_callback(request, error);
    }
  }

}  // namespace httpkit
