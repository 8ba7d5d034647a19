// The host's RTSP listener and stream transport on their own, for the scripted
// clients: it runs the real RTSP server on base port + 21 (whose sessions
// bring up the transport on base port + 9, 10 and 11) and takes its commands
// from standard input, one per line:
//   launch <query string>       -> {"raised":..,"id":..,"ping_payload":"..","connect_data":..}
//   sessions                    -> {"sessions":n,"pending":..}
//   streams                     -> {"streams":n}  sessions whose client's video ping arrived
//   frame <index> <key> <hex>   -> {"queued":..}  an encoded frame for the newest such session
//   audio <hex>                 -> {"queued":..}  an encoded audio packet for it
//   rumble <pad> <low> <high>   -> {"queued":..}  gamepad feedback for it
//   events                      -> {"idr":..,"invalidate":[first,last] or null}, taken
//   terminate                   -> {"terminated":true}  every session stopped, as "/cancel" does
//   quit
// Arguments: base port, ping time-out in ms, and "required" for mandatory
// encryption. The encoder probe is the test one, set to an H.264 encoder;
// the video pipeline is this program, which sends the frames it is given.
#include "foundation/config.h"
#include "foundation/process_objects.h"
#include "platform/gamepad_feedback.h"
#include "stream/launch_session.h"
#include "stream/mail_instances.h"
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
#include <optional>
#include <mutex>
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

  std::vector<std::uint8_t> from_hex(const std::string &text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
  }

  // The sessions whose video pipeline started, newest last.
  struct stream_t {
    safe::mail_t mail;
    void *tag;
  };

  std::mutex streams_mutex;
  std::vector<stream_t> streams;

  std::optional<stream_t> newest_stream() {
    std::lock_guard lock {streams_mutex};
    return streams.empty() ? std::nullopt : std::optional<stream_t> {streams.back()};
  }

  // Stands in for the video pipeline: the frames come from standard input.
  void test_video_pipeline(safe::mail_t mail, void *tag, stream::neighbour_services_t::video_packet_queue, video::config_t) {
    {
      std::lock_guard lock {streams_mutex};
      streams.push_back({mail, tag});
    }
    mail->get_or_create_event<bool>("shutdown")->wait_value();
    std::lock_guard lock {streams_mutex};
    std::erase_if(streams, [tag](const stream_t &s) { return s.tag == tag; });
  }

  std::string queued(bool done) {
    return std::string {"{\"queued\":"} + (done ? "true" : "false") + "}";
  }

  std::string run_stream_command(const std::string &command, std::istringstream &arguments) {
    const auto stream = newest_stream();
    if (command == "streams") {
      std::lock_guard lock {streams_mutex};
      return "{\"streams\":" + std::to_string(streams.size()) + "}";
    }
    if (command == "frame") {
      std::int64_t index = 0;
      int key = 0;
      std::string hex;
      arguments >> index >> key >> hex;
      if (!stream) return queued(false);
      auto frame = std::make_unique<video::packet_raw_generic>(from_hex(hex), index, key != 0);
      frame->channel_data = stream->tag;
      stream::video_packets(process_mail_hub)->push(std::move(frame));
      return queued(true);
    }
    if (command == "audio") {
      std::string hex;
      arguments >> hex;
      if (!stream) return queued(false);
      const auto bytes = from_hex(hex);
      util::buffer_t<std::uint8_t> packet(bytes.size());
      std::copy(bytes.begin(), bytes.end(), packet.begin());
      stream::audio_packets(process_mail_hub)->push(stream->tag, std::move(packet));
      return queued(true);
    }
    if (command == "rumble") {
      int pad = 0, low = 0, high = 0;
      arguments >> pad >> low >> high;
      if (!stream) return queued(false);
      stream->mail->get_or_create_queue<platf::gamepad_feedback_msg_t>("gamepad_feedback", 32)
        ->push(platf::gamepad_feedback_msg_t::make_rumble(pad, low, high));
      return queued(true);
    }
    if (command == "events") {
      if (!stream) return "{\"idr\":false,\"invalidate\":null}";
      const bool idr = static_cast<bool>(stream->mail->get_or_create_event<bool>("idr")->take(std::chrono::milliseconds(0)));
      const auto range = stream->mail->get_or_create_event<std::pair<std::int64_t, std::int64_t>>("invalidate_ref_frames")
                           ->take(std::chrono::milliseconds(0));
      std::string out = std::string {"{\"idr\":"} + (idr ? "true" : "false") + ",\"invalidate\":";
      out += range ? "[" + std::to_string(range->first) + "," + std::to_string(range->second) + "]" : "null";
      return out + "}";
    }
    if (command == "terminate") {
      rtsp_stream::terminate_sessions();
      return "{\"terminated\":true}";
    }
    return "{\"error\":\"unknown command\"}";
  }

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <base port> [ping timeout ms] [required]\n";
    return 2;
  }
  config::host.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  config::host.address_family = "ipv4";
  if (argc > 2) {
    config::stream.ping_timeout = std::chrono::milliseconds(std::stoi(argv[2]));
  }
  if (argc > 3 && std::string {argv[3]} == "required") {
    config::stream.lan_encryption_mode = 2;
  }
  config::audio.stream_audio = false;
  log_to_standard_error();
  stream::neighbours().application_ready = [] { return true; };
  stream::neighbours().run_session_video = test_video_pipeline;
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
    else {
      std::istringstream arguments {line};
      std::string command;
      arguments >> command;
      std::cout << run_stream_command(command, arguments) << std::endl;
    }
  }
  shutdown->set(true);
  listener.join();
  return 0;
}
