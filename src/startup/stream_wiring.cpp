#include "startup/stream_wiring.h"

#include "foundation/host_supervision.h"
#include "foundation/listener_reporting.h"
#include "stream/neighbours.h"

void wire_stream_transport() {
  auto &services = stream::neighbours();
  services.shutdown_requested = host_supervision::shutdown_requested;
  services.application_ready = host_supervision::is_application_ready;
  services.report_listener_bound = host_supervision::report_listener_bound;
  services.start_listener_watch = [](boost::asio::ip::tcp::acceptor &listener) -> std::shared_ptr<void> {
    // Stopped with the listener: the heartbeat ends before its event loop does.
    auto watch = std::shared_ptr<host_supervision::listener_watch>(new host_supervision::listener_watch,
                                                                  [](host_supervision::listener_watch *released) {
                                                                    released->stop();
                                                                    delete released;
                                                                  });
    watch->start(listener);
    return watch;
  };
  services.report_listener_failed = [](std::uint16_t port, const std::string &error) {
    host_supervision::report_listener_failed(port, error);
  };
}
