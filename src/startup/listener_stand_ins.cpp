#include "startup/listener_stand_ins.h"

#include "foundation/host_supervision.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "startup/reporting_acceptor.h"

#include <thread>

namespace {
  void throw_on_bind_failure(const boost::system::error_code &error) {
    throw boost::system::system_error(error, "bind");
  }

  // A server that fails to start is reported; the thread then ends and the
  // start-up wait sees its listener missing.
  void serve_or_report(std::uint16_t port, const char *failure_text) {
    try {
      run_reporting_acceptor(port, throw_on_bind_failure);
    } catch (const std::exception &error) {
      BOOST_LOG(error_log) << failure_text << port << "]: " << error.what();
      host_supervision::report_listener_failed(port, error.what());
    }
  }
}  // namespace

void run_pairing_listeners() {
  std::thread http {serve_or_report, net::offset_port(0), "HTTP listener failed on port ["};
  serve_or_report(net::offset_port(-5), "HTTP listener failed on port [");
  http.join();
}

void run_web_ui_listener() {
  serve_or_report(net::offset_port(1), "Couldn't start Configuration HTTPS server on port [");
}
