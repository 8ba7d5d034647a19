#include "startup/reporting_acceptor.h"

#include "foundation/config.h"
#include "foundation/listener_reporting.h"
#include "foundation/network.h"
#include "foundation/process_objects.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
  boost::system::error_code bind_acceptor(tcp::acceptor &acceptor, std::uint16_t port) {
    auto family = net::address_family_from_text(config::host.address_family);
    tcp::endpoint endpoint {asio::ip::make_address(std::string {net::any_address_text(family)}), port};
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
      acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error && endpoint.address().is_v6()) {
      acceptor.set_option(asio::ip::v6_only(false), error);
    }
    if (!error) {
      acceptor.bind(endpoint, error);
    }
    return error;
  }
}  // namespace

void run_reporting_acceptor(std::uint16_t port,
                            const std::function<void(const boost::system::error_code &)> &on_bind_failure) {
  auto shutdown_event = process_mail_hub->get_or_create_event<bool>("shutdown");
  asio::io_context loop;
  tcp::acceptor acceptor {loop};
  if (auto error = bind_acceptor(acceptor, port)) {
    on_bind_failure(error);
    return;
  }
  host_supervision::report_listener_bound(acceptor);
  acceptor.listen(4096);

  host_supervision::listener_watch watch;
  host_supervision::start_listener_watch(watch, acceptor);
  auto work = asio::make_work_guard(loop);
  std::thread loop_thread {[&loop] { loop.run(); }};

  shutdown_event->wait_value();
  loop.stop();
  loop_thread.join();
  watch.stop();
}
