#include "pairing/pairing_servers.h"
#include "pairing/console_pin_reader.h"
#include "pairing/host_services.h"
#include "pairing/pairing_handshake.h"
#include "pairing/host_identity.h"
#include "pairing/paired_devices.h"
#include "pairing/protocol_route_table.h"

#include "foundation/config.h"
#include "foundation/file_utils.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"
#include "foundation/handler_failures.h"
#include "foundation/route_guard.h"
#include "foundation/supervised_server.h"
#include "transfer/clipboard_service.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <chrono>
#include <thread>

namespace pairhttp {

  namespace {

    using shutdown_event_t = safe::mail_event_t<bool>;

    bool stopping() {
      return host_supervision::shutdown_requested();
    }

    std::string load_identity_file(const std::string &path) {
      auto text = load_text_file(path);
      if (text.empty()) {
        BOOST_LOG(error_log) << "Missing file: " << path;
      }
      return text;
    }

    // Every route of these servers reads its arguments from the query; a
    // body is buffered only up to this, a larger one is answered 413.
    constexpr std::size_t request_body_limit = 64 * 1024;

    // Connections open at once on each of the two servers, and from one
    // address: a household's clients use a few each, however many of them
    // share an address; a flood from one machine or many finds the rest
    // closed at once, before its TLS handshake.
    constexpr std::size_t connection_limit = 256;
    constexpr std::size_t connection_limit_per_address = 32;

    // How often handshakes are checked for their lifetime.
    constexpr auto pairing_expiry_interval = std::chrono::seconds(1);

    template <class Server>
    void configure(Server &server, std::string_view name, std::uint16_t port, const std::string &bind_address) {
      log_handler_failures(server, name);
      server.settings.bind_address = bind_address;
      server.settings.port = port;
      server.settings.reuse_address = true;
      server.settings.request_buffer_limit = request_body_limit;
      server.settings.connection_limit = connection_limit;
      server.settings.connection_limit_per_address = connection_limit_per_address;
    }

    // The console reader for the PIN flag, pointed to by the pairing
    // handshake while the servers run.
    class console_pins {
    public:
      console_pins() {
        if ((config::host.flags & config::flag::pin_stdin) == 0) {
          return;
        }
        try {
          reader_.emplace(STDIN_FILENO, std::cout);
        }
        catch (const std::system_error &e) {
          BOOST_LOG(error_log) << "Console PIN: cannot start its reader: " << e.what() << "; PINs can come from the web UI only";
          return;
        }
        host_services::ask_console_pin = [this](const std::string &uniqueid) { reader_->ask(uniqueid); };
      }
      ~console_pins() {
        if (reader_) {
          host_services::ask_console_pin = [](const std::string &) {};
        }
      }

    private:
      std::optional<console_pin_reader> reader_;
    };

    // The clipboard service runs while the servers do.
    class clipboard_service_run {
    public:
      clipboard_service_run() { clipboard::start_service(); }
      ~clipboard_service_run() { clipboard::stop_service(); }
      clipboard_service_run(const clipboard_service_run &) = delete;
      clipboard_service_run &operator=(const clipboard_service_run &) = delete;
    };

    // One listener thread; `finished` tells the stop sequence that start has returned.
    struct listener {
      std::thread thread;
      std::atomic<bool> finished {false};
    };

    template <class Server>
    void run_pairing_listener(Server &server, const shutdown_event_t &shutdown, listener &self) {
      const auto port = server.settings.port;
      try {
        server.start();
        self.finished = true;
        if (stopping()) {
          return;
        }
        host_supervision::report_listener_failed(port, "Listener event loop exited");
      }
      catch (const std::exception &e) {
        self.finished = true;
        if (stopping()) {
          return;
        }
        host_supervision::report_listener_failed(port, e.what());
        BOOST_LOG(fatal_log) << "HTTP listener failed on port [" << port << "]: " << e.what();
      }
      shutdown->set(true);
    }

    // A shut-down that lands before its server has bound finds nothing to
    // stop, so it is repeated until the server's start has returned.
    template <class Server>
    void stop_listener(Server &server, listener &running) {
      if (!running.thread.joinable()) {
        return;
      }
      while (!running.finished) {
        server.shut_down();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      running.thread.join();
    }

    template <class Https, class Http>
    void stop_servers_on_exit(const shutdown_event_t &shutdown, Https &https, Http &http, listener &https_listener,
                              listener &http_listener) {
      shutdown->set(true);
      https.shut_down();
      http.shut_down();
      stop_listener(https, https_listener);
      stop_listener(http, http_listener);
    }

  }  // namespace

  void start() {
    auto shutdown = process_mail_hub->get_or_create_event<bool>("shutdown");
    if (stopping()) {
      return;
    }
    const auto http_port = net::offset_port(0);
    const auto https_port = net::offset_port(-5);
    const auto bind_address = std::string(net::any_address_text(net::address_family_from_text(config::host.address_family)));

    if (!(config::host.flags & config::flag::fresh_state)) {
      read_paired_devices();
    }
    server_private_key_pem = load_identity_file(config::pairing.pkey);
    server_certificate_pem = load_identity_file(config::pairing.cert);

    // Declared before the servers: their hooks and handlers refer to both.
    certificate_queue certificates(30);
    bool local_audio_play_mode = false;
    pairing_context context {certificates, local_audio_play_mode};

    host_supervision::server<VeltraneHTTPSServer> https(config::pairing.cert, config::pairing.pkey);
    host_supervision::server<httpkit::Server<httpkit::tcp_socket>> http;
    // Stopped before the servers go, so that no reply of a paste outlives them.
    clipboard_service_run clipboard;

    https.verify_hook = [&certificates](SSL *session) { return verify_client_certificate(certificates, session); };
    https.unverified_client_route = reply_unverified_client<VeltraneHTTPSServer::Response, VeltraneHTTPSServer::Request>;
    register_routes(https, https_route_table(context));
    configure(https, "Pairing HTTPS", https_port, bind_address);
    register_routes(http, http_route_table(context));
    configure(http, "Pairing HTTP", http_port, bind_address);
    // No route of these servers is served before the host is ready.
    host_supervision::guard_routes(https, false);
    host_supervision::guard_routes(http, false);

    // Before the listeners, whose handlers ask it for PINs; it goes after them.
    console_pins console;
    listener https_listener;
    listener http_listener;
    try {
      https_listener.thread = std::thread([&] { run_pairing_listener(https, shutdown, https_listener); });
      http_listener.thread = std::thread([&] { run_pairing_listener(http, shutdown, http_listener); });
    }
    catch (const std::system_error &e) {
      BOOST_LOG(fatal_log) << "Could not start HTTP listener thread: " << e.what();
      host_supervision::report_listener_failed(https_listener.thread.joinable() ? http_port : https_port, e.what());
      stop_servers_on_exit(shutdown, https, http, https_listener, http_listener);
      release_pending_pairings();
      return;
    }

    while (!shutdown->wait_value_for(pairing_expiry_interval) && shutdown->is_open()) {
      expire_pending_pairings();
    }
    stop_servers_on_exit(shutdown, https, http, https_listener, http_listener);
    // Their connections belong to the servers that go next.
    release_pending_pairings();
  }

}  // namespace pairhttp
