#include "stream/rtsp_server.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"
#include "video/encoder_probe.h"
#include "stream/neighbours.h"
#include "stream/rtsp_stream.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace rtsp_stream {

  namespace {
    namespace asio = boost::asio;
    using namespace std::literals;

    constexpr std::string_view initializing_reply = "RTSP/1.0 503 Initializing\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n";
    constexpr std::uint32_t max_accept_retries = 10;

    // Accept errors that say nothing about the listener itself.
    bool accept_error_passes(const boost::system::error_code &ec) {
      static constexpr int passing[] = {
        EINTR, EAGAIN, ECONNABORTED, ECONNRESET, EMFILE, ENOBUFS, ENOMEM, ENETDOWN, ENETRESET,
        ENETUNREACH, EHOSTUNREACH, ETIMEDOUT, ENONET, EPROTO, ENOPROTOOPT, EOPNOTSUPP, EHOSTDOWN,
      };
      if (ec.category() != boost::system::system_category()) {
        return false;
      }
      return std::find(std::begin(passing), std::end(passing), ec.value()) != std::end(passing);
    }

    // Out of descriptors or memory: the listener is fine and the condition
    // passes as connections close, however long that takes.
    bool resources_exhausted(const boost::system::error_code &ec) {
      if (ec.category() != boost::system::system_category()) {
        return false;
      }
      return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
    }

    std::chrono::steady_clock::time_point saturating_deadline(std::chrono::milliseconds delay) {
      const auto now = std::chrono::steady_clock::now();
      const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
      return delay >= room ? std::chrono::steady_clock::time_point::max() : now + delay;
    }

    boost::asio::ip::address plain_address(const boost::asio::ip::address &address) {
      return net::unwrap_v4_mapped(address);
    }

    void raise_shutdown() {
      process_mail_hub->get_or_create_event<bool>("shutdown")->set(true);
    }
  }  // namespace

  rtsp_server_t::rtsp_server_t():
      acceptor_ {io}, work_ {io.get_executor()}, accept_retry_timer_ {io}, expiry_timer_ {io} {
  }

  rtsp_server_t::~rtsp_server_t() {
    clear();
  }

  rtsp_server_t &server() {
    static rtsp_server_t instance;
    return instance;
  }

  void rtsp_server_t::map(const std::string &command, cmd_func_t handler) {
    commands_.insert_or_assign(command, std::move(handler));
  }

  int rtsp_server_t::bind(bool ipv4_only, std::uint16_t port, std::string &error) {
    port_ = port;
    io.restart();
    accept_retries_ = 0;
    exhausted_waits_ = 0;
    try {
      const tcp protocol = ipv4_only ? tcp::v4() : tcp::v6();
      acceptor_.open(protocol);
      acceptor_.set_option(asio::socket_base::reuse_address {true});
      if (!ipv4_only) {
        acceptor_.set_option(asio::ip::v6_only {false});
      }
      acceptor_.bind(tcp::endpoint {protocol, port});
      stream::neighbours().report_listener_bound(acceptor_);
      acceptor_.listen(4096);
      listener_watch_ = stream::neighbours().start_listener_watch(acceptor_);
    }
    catch (const std::exception &e) {
      error = e.what();
      return -1;
    }
    if (!stream::neighbours().shutdown_requested()) {
      accept_next();
    }
    return 0;
  }

  void rtsp_server_t::stop() {
    io.stop();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    accept_retry_timer_.cancel();
    listener_watch_.reset();
    next_socket_.reset();
  }

  void rtsp_server_t::clear(bool all) {
    std::lock_guard lock {session_mutex_};
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const auto &session = *it;
      if (all || stream::session::state(*session) == stream::session_state_e::STOPPING) {
        stream::session::request_stop(*session);
        stream::session::join(*session);
        it = sessions_.erase(it);
      }
      else {
        ++it;
      }
    }
  }

  void rtsp_server_t::insert_session(const stream::session_ptr &session) {
    std::lock_guard lock {session_mutex_};
    sessions_.insert(session);
    BOOST_LOG(info_log) << "New streaming session started [active sessions: " << sessions_.size() << ']';
  }

  void rtsp_server_t::remove_session(const stream::session_ptr &session) {
    std::lock_guard lock {session_mutex_};
    sessions_.erase(session);
  }

  std::size_t rtsp_server_t::session_set_size() {
    std::lock_guard lock {session_mutex_};
    return sessions_.size();
  }

  void rtsp_server_t::server_loop() {
    auto broadcast_shutdown = process_mail_hub->get_or_create_event<bool>("broadcast_shutdown");
    auto &services = stream::neighbours();
    while (!services.shutdown_requested()) {
      try {
        if (session_set_size() == 0) {
          io.run_one();
        }
        else {
          io.run_one_for(500ms);
        }
      }
      catch (const std::exception &e) {
        if (!services.shutdown_requested()) {
          services.report_listener_failed(port_, e.what());
          BOOST_LOG(fatal_log) << "RTSP listener failed: " << e.what();
          raise_shutdown();
        }
        return;
      }
      clear(broadcast_shutdown->is_set());
    }
  }

  void rtsp_server_t::accept_next() {
    next_socket_ = std::make_shared<socket_t>(io, [this](tcp::socket &sock, launch_session_t &launch, msg_t &&req) {
      dispatch(sock, launch, std::move(req));
    });
    acceptor_.async_accept(next_socket_->sock, [this](const boost::system::error_code &ec) {
      handle_accept(ec);
    });
  }

  void rtsp_server_t::fail_listener(const std::string &error) {
    stream::neighbours().report_listener_failed(port_, error);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    listener_watch_.reset();
    raise_shutdown();
  }

  void rtsp_server_t::handle_accept(const boost::system::error_code &ec) {
    auto &services = stream::neighbours();
    if (services.shutdown_requested()) {
      return;
    }
    if (ec) {
      const bool exhausted = resources_exhausted(ec);
      // Logged once while it lasts: it may last as long as the connections that caused it.
      if (!exhausted || exhausted_waits_ == 0) {
        BOOST_LOG(error_log) << "Couldn't accept incoming connections: " << ec.message();
      }
      std::uint32_t step = 0;
      if (exhausted) {
        step = ++exhausted_waits_;
      }
      else if (accept_error_passes(ec)) {
        step = ++accept_retries_;
      }
      if (acceptor_.is_open() && step != 0 && (exhausted || accept_retries_ <= max_accept_retries)) {
        next_socket_.reset();
        accept_retry_timer_.expires_after(std::chrono::milliseconds(std::min<std::uint32_t>(100 * std::min<std::uint32_t>(step, 10), 1000)));
        accept_retry_timer_.async_wait([this](const boost::system::error_code &timer_ec) {
          if (!timer_ec && !stream::neighbours().shutdown_requested()) {
            accept_next();
          }
        });
        return;
      }
      fail_listener(ec.message());
      return;
    }

    accept_retries_ = 0;
    exhausted_waits_ = 0;
    auto socket = std::move(next_socket_);
    if (!services.application_ready()) {
      asio::async_write(socket->sock, asio::buffer(initializing_reply), [socket](const boost::system::error_code &, std::size_t) {
        boost::system::error_code ignored;
        socket->sock.close(ignored);
      });
    }
    else if (auto launch = pending()) {
      boost::system::error_code peer_ec;
      const auto peer = socket->sock.remote_endpoint(peer_ec);
      if (launch->client_address && (peer_ec || plain_address(peer.address()) != plain_address(*launch->client_address))) {
        BOOST_LOG(debug_log) << "RTSP connection from another address than the pending launch's client "
                             << logging::wrap_in_brackets(peer_ec ? peer_ec.message() : net::address_to_text(peer.address()));
        boost::system::error_code ignored;
        socket->sock.close(ignored);
      }
      else {
        socket->session = std::move(launch);
        socket->close_if_idle(config::stream.ping_timeout);
        socket->read();
      }
    }
    else {
      BOOST_LOG(debug_log) << "No pending session for incoming RTSP connection";
      boost::system::error_code ignored;
      socket->sock.close(ignored);
    }

    if (!services.shutdown_requested()) {
      accept_next();
    }
  }

  void rtsp_server_t::dispatch(tcp::socket &sock, launch_session_t &launch, msg_t &&req) {
    if (!stream::neighbours().application_ready()) {
      send_response(sock, launch, nullptr, 503, "Initializing", req->sequence_number);
      return;
    }
    auto found = req->type == TYPE_REQUEST ? commands_.find(req->message.request.command) : commands_.end();
    if (found != commands_.end()) {
      found->second(this, sock, launch, std::move(req));
    }
    else {
      send_response(sock, launch, nullptr, 404, "NOT FOUND", req->sequence_number);
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
  }

  bool rtsp_server_t::raise(launch_session_ptr launch) {
    const auto deadline = saturating_deadline(config::stream.ping_timeout);
    const std::uint32_t id = launch->id;
    {
      std::lock_guard lock {pending_mutex_};
      if (pending_) {
        return false;
      }
      pending_ = std::move(launch);
    }
    // Timers belong to the RTSP thread: arming and cancelling are posted to it,
    // and an expiry only takes the launch it was armed for.
    asio::post(io, [this, id, deadline] {
      arm_expiry(id, deadline);
    });
    return true;
  }

  void rtsp_server_t::arm_expiry(std::uint32_t id, std::chrono::steady_clock::time_point deadline) {
    expiry_timer_.expires_at(deadline);
    expiry_timer_.async_wait([this, id](const boost::system::error_code &ec) {
      if (!ec) {
        expire(id);
      }
    });
  }

  void rtsp_server_t::expire(std::uint32_t id) {
    std::lock_guard lock {pending_mutex_};
    if (pending_ && pending_->id == id) {
      // Logged before the launch leaves: whoever finds it gone finds the
      // reason in the log already.
      BOOST_LOG(debug_log) << "Event timeout: " << logging::clip_peer_text(pending_->client_unique_id);
      pending_.reset();
    }
  }

  void rtsp_server_t::clear_pending(std::uint32_t id) {
    {
      std::lock_guard lock {pending_mutex_};
      if (!pending_) {
        return;
      }
      if (pending_->id != id) {
        BOOST_LOG(error_log) << "Attempted to clear unexpected session: " << id << " vs " << pending_->id;
        return;
      }
      pending_.reset();
    }
    asio::post(io, [this] {
      expiry_timer_.cancel();
    });
  }

  bool rtsp_server_t::cancel_pending_from(const boost::asio::ip::address &address) {
    {
      std::lock_guard lock {pending_mutex_};
      if (!pending_ || !pending_->client_address || plain_address(*pending_->client_address) != plain_address(address)) {
        return false;
      }
      pending_.reset();
    }
    asio::post(io, [this] {
      expiry_timer_.cancel();
    });
    return true;
  }

  launch_session_ptr rtsp_server_t::pending() {
    std::lock_guard lock {pending_mutex_};
    return pending_;
  }

  void start() {
    auto shutdown_event = process_mail_hub->get_or_create_event<bool>("shutdown");
    // The encoder probe keeps away while a launch waits for its client or
    // more sessions run than its caller allows.
    video::probe_neighbours() = {launch_session_pending, session_count};
    auto &services = stream::neighbours();
    if (services.shutdown_requested()) {
      return;
    }
    auto &rtsp = server();
    register_commands(rtsp);

    const std::uint16_t port = net::offset_port(21);
    const bool ipv4_only = net::address_family_from_text(config::host.address_family) == net::address_family_kind::IPV4;
    std::string error;
    if (rtsp.bind(ipv4_only, port, error)) {
      services.report_listener_failed(port, error);
      BOOST_LOG(fatal_log) << "Couldn't bind RTSP server to port [" << port << "], " << error;
      shutdown_event->set(true);
      rtsp.stop();
      rtsp.clear();
      return;
    }

    std::thread rtsp_thread {[&rtsp] {
      rtsp.server_loop();
    }};
    shutdown_event->wait_value();

    // The acceptor and timers are the RTSP thread's until it has ended.
    rtsp.io.stop();
    rtsp_thread.join();
    rtsp.stop();
    rtsp.clear();
  }

  bool raise_launch_session(launch_session_ptr launch) {
    return server().raise(std::move(launch));
  }

  void clear_launch_session(std::uint32_t launch_id) {
    server().clear_pending(launch_id);
  }

  bool cancel_launch_session_from(const boost::asio::ip::address &client_address) {
    return server().cancel_pending_from(client_address);
  }

  bool launch_session_pending() {
    return static_cast<bool>(server().pending());
  }

  int session_count() {
    auto &rtsp = server();
    rtsp.clear(false);
    return static_cast<int>(rtsp.session_set_size()) + (stream::neighbours().browser_capture_held() ? 1 : 0);
  }

  void terminate_sessions() {
    std::unique_lock<std::recursive_mutex> probe_lock;
    if (config::browser.browser_enable) {
      probe_lock = video::try_lock_encoder_probe();
      if (!probe_lock.owns_lock()) {
        probe_lock.lock();
      }
    }
    stream::neighbours().browser_release_capture_and_wait();
    server().clear();
  }

}  // namespace rtsp_stream
