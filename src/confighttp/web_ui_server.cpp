#include "confighttp/web_ui_server.h"
#include "confighttp/route_table.h"
#include "confighttp/web_request_rules.h"
#include "confighttp/web_ui_https_server.h"

#include "foundation/config.h"
#include "foundation/handler_failures.h"
#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"
#include "foundation/route_guard.h"
#include "foundation/supervised_server.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace confighttp {

  namespace {
    using supervised_web_server = host_supervision::server<web_ui_https_server>;

    // Connections open at once, in total and from one address: a browser
    // opens a handful per page, a household a few browsers; a flood finds
    // the rest closed at once, before its TLS handshake.
    constexpr std::size_t connection_limit = 128;
    constexpr std::size_t connection_limit_per_address = 32;
    using shutdown_event_t = safe::mail_event_t<bool>;

    void serve(supervised_web_server &server, std::uint16_t port, const shutdown_event_t &shutdown, std::atomic<bool> &finished) {
      try {
        server.start([](std::uint16_t bound) {
          BOOST_LOG(info_log) << "Configuration UI available at [https://localhost:" << bound << "]";
        });
        finished = true;
        if (host_supervision::shutdown_requested()) {
          return;
        }
        host_supervision::report_listener_failed(port, "Listener event loop exited");
      }
      catch (const std::exception &error) {
        finished = true;
        if (host_supervision::shutdown_requested()) {
          return;
        }
        host_supervision::report_listener_failed(port, error.what());
        BOOST_LOG(fatal_log) << "Couldn't start Configuration HTTPS server on port [" << port << "]: " << error.what();
      }
      shutdown->set(true);
    }
  }  // namespace

  void start() {
    auto shutdown = process_mail_hub->get_or_create_event<bool>("shutdown");
    if (host_supervision::shutdown_requested()) {
      return;
    }
    const auto port = net::offset_port(1);
    const auto family = net::address_family_from_text(config::host.address_family);

    // The web UI asks no client certificate.
    supervised_web_server server(config::pairing.cert, config::pairing.pkey, std::string());
    register_web_routes(server);
    log_handler_failures(server, "Web UI");
    server.settings.bind_address = std::string(net::any_address_text(family));
    server.settings.port = port;
    server.settings.reuse_address = true;
    server.settings.request_buffer_limit = json_body_limit;
    server.settings.connection_limit = connection_limit;
    server.settings.connection_limit_per_address = connection_limit_per_address;
    host_supervision::guard_routes(server, true);

    std::atomic<bool> finished {false};
    std::thread server_thread([&] { serve(server, port, shutdown, finished); });
    shutdown->wait_value();

    // A shut-down that lands before the server has bound finds nothing to
    // stop, so it is repeated until the server's start has returned.
    while (!finished) {
      server.shut_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_thread.join();
  }

}  // namespace confighttp
