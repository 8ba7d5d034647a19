#include "browser/hosting_service.h"

#include "browser/bridge_records.h"
#include "browser/bridge_tokens.h"
#include "browser/capture_reservation.h"
#include "browser/control_operations.h"
#include "browser/gateway_command.h"
#include "browser/hosting_status.h"
#include "browser/peer_owner.h"
#include "browser/stream_session.h"
#include "browser/transfer_relay.h"
#include "foundation/config.h"
#include "foundation/logging.h"
#include "platform/process.h"

#include <fcntl.h>

#include <stdexcept>

namespace browser {

  namespace {
    using namespace std::chrono_literals;
    using nlohmann::json;
    using clock = std::chrono::steady_clock;

    constexpr auto first_record_wait_limit = 500ms;
    constexpr auto gateway_check_spacing = 1s;
    // For the last lines of a gateway that has ended to come off its pipe.
    constexpr auto gateway_output_drain_limit = 1000ms;

    void close_on_exec(int fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }

    // A reply the gateway may never read: its failure is nobody's business.
    void try_reply(bridge_socket &socket, const json &reply) {
      try {
        write_record(socket.native_handle(), reply);
      }
      catch (const std::exception &) {
      }
    }

    const json &invalid_request_reply() {
      static const json reply {{"ok", false}, {"error", "Invalid browser request"}, {"code", 400}};
      return reply;
    }

    void refuse_hosting(const std::string &text) {
      BOOST_LOG(error_log) << "Browser client unavailable: " << text;
      publish_status({{"state", "error"}, {"message", text}});
    }
  }  // namespace

  service::service(): acceptor_(io_) {
    control_.instance_id = random_hex_token();
    control_.status_credential = random_hex_token();

    acceptor_.open(boost::asio::ip::tcp::v4());
    close_on_exec(acceptor_.native_handle());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen(8);
    acceptor_.non_blocking(true);
    const auto port = acceptor_.local_endpoint().port();

    const auto &browser = config::browser;
    const auto program = gateway_program(browser);
    const auto args = gateway_arguments(browser, port, control_.instance_id, config::host.config_file);
    if (automatic_https(browser)) {
      publish_status({{"state", "detecting"}, {"message", "Automatic HTTPS setup is starting; native streaming remains available."}});
    }
    else {
      publish_status({{"state", "enrolling"}, {"message", "Loading the operator-managed HTTPS certificate."}});
    }

    std::error_code ec;
    gateway_process_ = platf::spawn_program(program, args, gateway_environment(process_environment(), control_.status_credential), {},
                                            platf::child_streams_t {0, 1, gateway_output_.child_end()}, ec, nullptr);
    if (ec) {
      throw std::system_error(ec);
    }
    try {
      gateway_output_.start();
      accept_thread_ = std::thread(&service::run, this);
    }
    catch (...) {
      gateway_process_.terminate(ec);
      gateway_process_.wait(ec);
      throw;
    }
    BOOST_LOG(info_log) << "Desktop browser client starting (" << browser.browser_tls_mode << " HTTPS); its status is on the web UI's home page";
  }

  service::~service() {
    stopping_.exchange(true);
    request_capture_release();
    if (accept_thread_.joinable()) {
      accept_thread_.join();
    }
    if (session_thread_.joinable()) {
      session_thread_.join();
    }
    std::error_code ec;
    if (gateway_process_.valid() && gateway_process_.running(ec)) {
      gateway_process_.terminate(ec);  // SIGKILL
    }
    if (gateway_process_.valid()) {
      gateway_process_.wait(ec);
    }
    mark_capture_released();
    publish_status({{"state", "disabled"}, {"message", "Browser hosting stopped."}});
    waiting_.clear();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  void service::run() {
    auto last_check = clock::now();
    while (!stopping_.load()) {
      reap_finished(clipboard_workers_);
      reap_finished(transfer_workers_);
      if (gateway_lost(last_check)) {
        break;
      }
      end_session_or_ticket();
      finish_sign_ins();
      finish_parsed_records();
      accept_pending();
      serve_waiting();
      std::this_thread::sleep_for(waiting_.empty() ? 2ms : 1ms);
    }
    finish_after_loop();
  }

  bool service::gateway_lost(clock::time_point &last_check) {
    const auto now = clock::now();
    if (now - last_check <= gateway_check_spacing) {
      return false;
    }
    last_check = now;
    std::error_code ec;
    if (gateway_process_.running(ec) && !ec) {
      return false;
    }
    // Its last words come first, in the log as in the status.
    const auto last_line = gateway_output_.last_line(gateway_output_drain_limit);
    BOOST_LOG(error_log) << "Browser transport helper exited; native streaming remains available";
    json status {{"state", "error"}, {"message", "Browser helper stopped. Check Host logs; native streaming is unaffected."}};
    if (!last_line.empty()) {
      status["last_line"] = last_line;
    }
    publish_status(std::move(status));
    stopping_.store(true);
    return true;
  }

  void service::end_session_or_ticket() {
    if (session_thread_.joinable()) {
      if (session_finished_.load()) {
        session_thread_.join();
        control_.session_attached = false;
        drop_pending_start(control_);
        mark_capture_released();
      }
      return;
    }
    if (control_.pending_start && (control_.ticket_deadline < clock::now() || capture_release_requested())) {
      drop_pending_start(control_);
      mark_capture_released();
    }
  }

  void service::accept_pending() {
    while (true) {
      bridge_socket socket {io_};
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) {
        return;  // none pending, or a failed accept: the next pass tries again
      }
      try {
        close_on_exec(socket.native_handle());
        socket.non_blocking(true);
        socket.set_option(boost::asio::ip::tcp::no_delay(true));
      }
      catch (const std::exception &) {
        continue;
      }
      if (!peer_is_own_user(socket.native_handle())) {
        BOOST_LOG(warning_log) << "Browser bridge: closed a connection from a process of another user";
        continue;
      }
      waiting_.push_back({std::move(socket), {}, clock::now() + first_record_wait_limit});
    }
  }

  void service::serve_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end() && !stopping_.load();) {
      std::optional<std::vector<std::uint8_t>> body;
      bool drop = false;
      try {
        body = read_record_body(it->socket.native_handle(), it->pending);
      }
      catch (const std::exception &) {
        drop = true;  // closed without a reply
      }
      if (!body && !drop && clock::now() < it->deadline) {
        ++it;
        continue;
      }
      if (!body && !drop && !it->pending.empty()) {
        BOOST_LOG(warning_log) << "Browser bridge: closed a connection whose first record was still incomplete after "
                               << first_record_wait_limit.count() << " ms (" << it->pending.size() << " bytes)";
      }
      auto socket = std::move(it->socket);
      it = waiting_.erase(it);
      if (body) {
        take_record(socket, std::move(*body));
      }
    }
  }

  void service::take_record(bridge_socket &socket, std::vector<std::uint8_t> body) {
    if (body.size() > inline_parse_limit) {
      if (!record_parsing_.has_room()) {
        try_reply(socket, {{"ok", false}, {"code", 429}});
        return;
      }
      record_parsing_.submit({std::move(socket), std::move(body)});
      return;
    }
    json record;
    try {
      record = parse_record_body(body);
    }
    catch (const std::exception &) {
      return;  // closed without a reply
    }
    dispatch(socket, record);
  }

  void service::finish_parsed_records() {
    for (auto &parsed : record_parsing_.take_finished()) {
      if (parsed.value) {
        dispatch(parsed.socket, *parsed.value);
      }
    }
  }

  void service::dispatch(bridge_socket &socket, const json &record) {
    std::string op;
    try {
      op = record.value("op", std::string {});
    }
    catch (const std::exception &) {
      return;  // not an object, or "op" not a text: closed without a reply
    }
    if (op == "files") {
      try {
        admit_transfer(control_, transfer_workers_, socket, record);
      }
      catch (const std::exception &) {
        if (socket.is_open()) {
          try_reply(socket, invalid_transfer_reply());
        }
      }
      return;
    }
    if (op == "clipboard") {
      start_clipboard_worker(socket, record);
      return;
    }
    try {
      if (op == "attach") {
        attach(socket, record);
      }
      else if (op == "login") {
        start_sign_in(socket, record);
      }
      else {
        write_record(socket.native_handle(), command(control_, record));
      }
    }
    catch (const std::exception &) {
      if (socket.is_open()) {
        try_reply(socket, invalid_request_reply());
      }
    }
  }

  void service::attach(bridge_socket &socket, const json &record) {
    const auto given = record.value("ticket", std::string {});
    const bool valid = control_.pending_start && !session_thread_.joinable() && clock::now() <= control_.ticket_deadline &&
                       !given.empty() && tokens_equal(given, control_.ticket);
    if (!valid) {
      throw std::invalid_argument("Invalid or expired session ticket");
    }
    write_record(socket.native_handle(), {{"ok", true}});
    session_finished_.exchange(false);
    control_.session_attached = true;
    // From here the socket is the session channel; whatever the gateway sent
    // behind "attach" before reading the reply is not looked at.
    session_thread_ = std::thread([this, channel = std::move(socket), settings = control_.pending_start->settings,
                                   signin = control_.pending_start->signin]() mutable {
      run_stream_session(session_host {stopping_, session_finished_, control_}, std::move(channel), std::move(settings),
                         std::move(signin));
    });
  }

  void service::start_sign_in(bridge_socket &socket, const json &record) {
    // Checks still waiting ahead of this one: the gateway's deadline would pass first.
    if (!password_checks_.has_room()) {
      write_record(socket.native_handle(), refusal(429, sign_in_wait_text));
      return;
    }
    auto begun = begin_sign_in(control_, record);
    if (auto *refused = std::get_if<json>(&begun)) {
      write_record(socket.native_handle(), *refused);
      return;
    }
    password_checks_.submit({std::move(socket), std::move(std::get<password_check>(begun))});
  }

  // The password checks done since the last pass, answered on this thread,
  // which alone keeps the sign-in table.
  void service::finish_sign_ins() {
    for (auto &done : password_checks_.take_finished()) {
      try {
        write_record(done.socket.native_handle(), done.failed ? invalid_request_reply() : finish_sign_in(control_, done.account, done.hash));
      }
      catch (const std::exception &) {
        if (done.socket.is_open()) {
          try_reply(done.socket, invalid_request_reply());
        }
      }
    }
  }

  void service::start_clipboard_worker(bridge_socket &socket, const json &record) {
    // As many as the gateway itself admits; each may hold a thread and up to
    // 2 MiB for 8 s.
    if (unfinished_count(clipboard_workers_) >= clipboard_worker_limit) {
      try_reply(socket, {{"ok", false}, {"code", 429}});
      return;
    }
    start_worker(clipboard_workers_, std::move(socket), [this, record](bridge_socket &connection) {
      json reply;
      try {
        reply = command(control_, record);
      }
      catch (const std::exception &) {
        reply = {{"ok", false}, {"code", 400}};
      }
      try_reply(connection, reply);
    });
  }

  void service::finish_after_loop() {
    request_capture_release();
    password_checks_.stop();
    record_parsing_.stop();
    join_all(clipboard_workers_);
    join_all(transfer_workers_);
    if (session_thread_.joinable()) {
      session_thread_.join();
    }
    control_.session_attached = false;
    drop_pending_start(control_);
    mark_capture_released();
  }

  std::unique_ptr<platf::deinit_t> start_hosting() {
    if (!config::browser.browser_enable) {
      return nullptr;
    }
    if (auto refusal = hosting_refusal(config::browser, config::auth.auth_method)) {
      refuse_hosting(*refusal);
      return nullptr;
    }
    try {
      return std::make_unique<service>();
    }
    catch (const std::exception &error) {
      refuse_hosting(error.what());
      return nullptr;
    }
  }

}  // namespace browser
