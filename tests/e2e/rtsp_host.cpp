// The host's RTSP listener on its own, for the scripted client: it runs the
// real RTSP server on base port + 21 and takes its launches from standard
// input, one per line, as the pairing protocol would hand them over:
//   launch <query string>   -> {"raised":..,"id":..,"ping_payload":"..","connect_data":..}
//   sessions                -> {"sessions":n}
//   quit
// The encoder probe is the test one, set to an H.264 encoder.
#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "stream/launch_session.h"
#include "stream/neighbours.h"
#include "stream/rtsp_stream.h"
#include "support/test_encoder_probe.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

  std::map<std::string, std::string> parse_query(const std::string &text) {
    std::map<std::string, std::string> query;
    std::stringstream pairs {text};
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
      const auto equals = pair.find('=');
      query[pair.substr(0, equals)] = equals == std::string::npos ? std::string {} : pair.substr(equals + 1);
    }
    return query;
  }

  // Standard output carries the replies; the log goes to standard error.
  void log_to_standard_error() {
    using sink_t = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    boost::log::core::get()->add_sink(boost::make_shared<sink_t>(backend));
  }

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <base port> [ping timeout ms]\n";
    return 2;
  }
  config::host.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  config::host.address_family = "ipv4";
  if (argc > 2) {
    config::stream.ping_timeout = std::chrono::milliseconds(std::stoi(argv[2]));
  }
  log_to_standard_error();
  stream::neighbours().application_ready = [] { return true; };
  test_support::set_h264_encoder();
  process_mail_hub = safe::make_mail_hub();
  auto shutdown = process_mail_hub->get_or_create_event<bool>("shutdown");
  std::thread listener {rtsp_stream::start};

  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line.rfind("launch ", 0) == 0) {
      auto query = parse_query(line.substr(7));
      auto launch = rtsp_stream::build_launch_session(false, rtsp_stream::query_lookup(query),
                                                      boost::asio::ip::make_address("127.0.0.1"));
      const bool raised = launch && rtsp_stream::raise_launch_session(launch);
      std::cout << "{\"raised\":" << (raised ? "true" : "false");
      if (launch) {
        std::cout << ",\"id\":" << launch->id << ",\"ping_payload\":\"" << launch->ping_payload
                  << "\",\"connect_data\":" << launch->control_connect_data;
      }
      std::cout << "}" << std::endl;
    }
    else if (line == "sessions") {
      std::cout << "{\"sessions\":" << rtsp_stream::session_count() << ",\"pending\":"
                << (rtsp_stream::launch_session_pending() ? "true" : "false") << "}" << std::endl;
    }
  }
  shutdown->set(true);
  listener.join();
  return 0;
}
