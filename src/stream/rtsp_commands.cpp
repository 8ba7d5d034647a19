// The RTSP commands through which a launched client negotiates its stream.
// Each request comes on its own connection and is answered against the
// pending launch taken at accept.
#include "stream/rtsp_server.h"

#include "foundation/config.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "video/encoder_probe.h"
#include "stream/neighbours.h"
#include "stream/session.h"
#include "stream/session_description.h"

#include <string>

namespace rtsp_stream {

  namespace {

    // An option item over texts the caller keeps alive.
    rtsp_option_item option(const char *name, const std::string &content) {
      return {0, const_cast<char *>(name), const_cast<char *>(content.c_str()), nullptr};
    }

    std::optional<boost::asio::ip::address> peer_address(tcp::socket &sock) {
      boost::system::error_code ec;
      auto endpoint = sock.remote_endpoint(ec);
      if (ec) {
        // The peer has gone already: nobody is left to answer.
        BOOST_LOG(debug_log) << "RTSP: peer address unavailable: " << ec.message();
        return std::nullopt;
      }
      return net::unwrap_v4_mapped(endpoint.address());
    }

    void answer(tcp::socket &sock, launch_session_t &launch, const msg_t &req, int status, const char *text,
                std::string_view payload = {}) {
      const std::string sequence = std::to_string(req->sequence_number);
      auto cseq = option("CSeq", sequence);
      send_response(sock, launch, &cseq, status, text, req->sequence_number, payload);
    }

    void handle_options(rtsp_server_t *, tcp::socket &sock, launch_session_t &launch, msg_t &&req) {
      answer(sock, launch, req, 200, "OK");
    }

    void handle_play(rtsp_server_t *, tcp::socket &sock, launch_session_t &launch, msg_t &&req) {
      answer(sock, launch, req, 200, "OK");
    }

    void handle_describe(rtsp_server_t *, tcp::socket &sock, launch_session_t &launch, msg_t &&req) {
      const auto peer = peer_address(sock);
      if (!peer) {
        return;
      }
      description_inputs_t inputs;
      inputs.input_feature_flags = stream::neighbours().input_feature_flags();
      inputs.encryption_mode = net::encryption_mode_for_address(*peer);
      inputs.encoder = video::encoder_probe_status();
      inputs.surround_params = launch.surround_params;
      answer(sock, launch, req, 200, "OK", session_description(inputs));
    }

    // The text after the first "=" of the target, up to the next "/".
    std::string_view stream_type(std::string_view target) {
      const auto equals = target.find('=');
      if (equals == std::string_view::npos) {
        return {};
      }
      target.remove_prefix(equals + 1);
      return target.substr(0, target.find('/'));
    }

    void handle_setup(rtsp_server_t *, tcp::socket &sock, launch_session_t &launch, msg_t &&req) {
      static const std::pair<std::string_view, int> port_offsets[] = {{"audio", 11}, {"video", 9}, {"control", 10}};
      const std::string_view type = stream_type(req->message.request.target);
      const auto found = std::find_if(std::begin(port_offsets), std::end(port_offsets), [type](const auto &entry) {
        return entry.first == type;
      });
      if (found == std::end(port_offsets)) {
        send_response(sock, launch, nullptr, 404, "NOT FOUND", req->sequence_number);
        return;
      }

      const std::string sequence = std::to_string(req->sequence_number);
      const std::string session_text = "DEADBEEFCAFE;timeout = 90";
      const std::string transport = "server_port=" + std::to_string(net::offset_port(found->second));
      const std::string connect_data = std::to_string(launch.control_connect_data);
      rtsp_option_item items[] = {
        option("CSeq", sequence),
        option("Session", session_text),
        option("Transport", transport),
        type == "control" ? option("X-VT-Connect-Data", connect_data) : option("X-VT-Ping-Payload", launch.ping_payload),
      };
      for (std::size_t i = 0; i + 1 < std::size(items); ++i) {
        items[i].next = &items[i + 1];
      }
      send_response(sock, launch, items, 200, "OK", req->sequence_number);
    }

    bool codec_available(const stream::session_config_t &config) {
      const auto probe = video::encoder_probe_status();
      if (config.monitor.video_format == 1 && probe.hevc_mode == video::codec_mode::unsupported) {
        BOOST_LOG(warning_log) << "HEVC is disabled, yet the client requested HEVC";
        return false;
      }
      if (config.monitor.video_format == 2 && probe.av1_mode == video::codec_mode::unsupported) {
        BOOST_LOG(warning_log) << "AV1 is disabled, yet the client requested AV1";
        return false;
      }
      return true;
    }

    void handle_announce(rtsp_server_t *server, tcp::socket &sock, launch_session_t &launch, msg_t &&req) {
      if (launch.session_started) {
        BOOST_LOG(warning_log) << "Refusing a further ANNOUNCE: the launch of [" << logging::clip_peer_text(launch.client_unique_id)
                               << "] has its streaming session already";
        answer(sock, launch, req, 400, "BAD REQUEST");
        return;
      }
      const std::string_view payload {req->payload ? req->payload : "", static_cast<std::size_t>(req->payload ? req->payload_length : 0)};
      announce_inputs_t inputs;
      inputs.host_audio = launch.host_audio;
      inputs.surround_params = launch.surround_params;
      if (const char *host = rtsp_msg_find_option(req->options, "Host")) {
        inputs.host_option = host;
      }
      inputs.fec_percentage = config::stream.fec_percentage;

      auto negotiated = session_config_from_announce(parse_announce_attributes(payload), inputs);
      if (std::holds_alternative<announce_refusal_t>(negotiated)) {
        answer(sock, launch, req, 400, "BAD REQUEST");
        return;
      }
      const auto &config = std::get<stream::session_config_t>(negotiated);
      if (!codec_available(config)) {
        answer(sock, launch, req, 400, "BAD REQUEST");
        return;
      }

      const auto peer = peer_address(sock);
      if (!peer) {
        return;
      }
      constexpr std::uint32_t media_encryption = stream::encryption::video | stream::encryption::audio;
      if (net::encryption_mode_for_address(*peer) == 2 && (config.encryption_flags_enabled & media_encryption) != media_encryption) {
        BOOST_LOG(error_log) << "Rejecting client that cannot comply with mandatory encryption requirement";
        answer(sock, launch, req, 403, "Forbidden");
        return;
      }

      auto session = stream::session::create(config, launch);
      server->insert_session(session);
      if (stream::session::launch(*session, peer->to_string()) != 0) {
        BOOST_LOG(error_log) << "Failed to start a streaming session";
        server->remove_session(session);
        answer(sock, launch, req, 500, "Internal Server Error");
        return;
      }
      launch.session_started = true;
      answer(sock, launch, req, 200, "OK");
    }

  }  // namespace

  void register_commands(rtsp_server_t &server) {
    server.map("OPTIONS", handle_options);
    server.map("DESCRIBE", handle_describe);
    server.map("SETUP", handle_setup);
    server.map("ANNOUNCE", handle_announce);
    server.map("PLAY", handle_play);
  }

}  // namespace rtsp_stream
