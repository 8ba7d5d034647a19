#include "stream/control_messages.h"

#include "foundation/logging.h"
#include "foundation/wire_bytes.h"
#include "platform/traffic_class.h"
#include "stream/control_codec.h"
#include "stream/mail_instances.h"
#include "stream/neighbours.h"

#include <arpa/inet.h>

#include <iomanip>
#include <sstream>
#include <string_view>

namespace stream {

  namespace {

    using namespace control;

    constexpr std::size_t loss_stats_size = 16;
    constexpr std::size_t invalidation_size = 16;
    constexpr std::size_t input_length_size = 4;

    std::string peer_text(const rudp_peer *peer) {
      const auto [network_port, address] =
        platf::endpoint_from_sockaddr(reinterpret_cast<const sockaddr *>(&peer->address.storage));
      return address + ":" + std::to_string(ntohs(network_port));
    }

    std::string hex_digits(unsigned value, int width) {
      std::ostringstream out;
      out << std::uppercase << std::hex << std::setw(width) << std::setfill('0') << value;
      return out.str();
    }

    bool long_enough(std::span<const std::uint8_t> payload, std::size_t size, const char *name) {
      if (payload.size() >= size) {
        return true;
      }
      BOOST_LOG(warning_log) << "Dropping short control message " << name << " of [" << payload.size() << "] bytes";
      return false;
    }

    // Hands the bytes to the transport; false (logged by the caller) when it refuses them.
    bool send_reliable(session_t &session, std::span<const std::uint8_t> bytes) {
      auto *packet = rudp_packet_create(bytes.data(), bytes.size(), RUDP_PACKET_FLAG_RELIABLE);
      if (packet == nullptr) {
        return false;
      }
      if (rudp_peer_send(session.control_peer, 0, packet) != 0) {
        rudp_packet_destroy(packet);
        return false;
      }
      return true;
    }

    // Frames, encrypts and sends; -1 with `failure` logged when the transport refuses.
    int send_message(session_t &session, const std::vector<std::uint8_t> &message, const char *failure) {
      std::vector<std::uint8_t> out;
      const auto bytes = session::send_control(session, message, out);
      if (bytes.empty()) {
        return -1;  // an unencrypted or empty message never goes out in its place
      }
      if (!send_reliable(session, bytes)) {
        BOOST_LOG(warning_log) << failure << peer_text(session.control_peer) << "]";
        return -1;
      }
      return 0;
    }

    void on_periodic_ping(session_t &, std::span<const std::uint8_t>) {
      BOOST_LOG(verbose_log) << "type [IDX_PERIODIC_PING]";
    }

    void on_start_a(session_t &, std::span<const std::uint8_t>) {
      BOOST_LOG(debug_log) << "type [IDX_START_A]";
    }

    void on_start_b(session_t &, std::span<const std::uint8_t>) {
      BOOST_LOG(debug_log) << "type [IDX_START_B]";
    }

    void on_loss_stats(session_t &, std::span<const std::uint8_t> payload) {
      if (!long_enough(payload, loss_stats_size, "IDX_LOSS_STATS")) {
        return;
      }
      BOOST_LOG(verbose_log) << "type [IDX_LOSS_STATS]" << '\n'
                             << "---begin stats---" << '\n'
                             << "loss count since last report [" << static_cast<std::int32_t>(byte_order::load_le32(payload.data())) << "]" << '\n'
                             << "time in milli since last report [" << static_cast<std::int32_t>(byte_order::load_le32(payload.data() + 4)) << "]" << '\n'
                             << "last good frame [" << static_cast<std::int32_t>(byte_order::load_le32(payload.data() + 12)) << "]" << '\n'
                             << "---end stats---";
    }

    void on_request_idr_frame(session_t &session, std::span<const std::uint8_t>) {
      BOOST_LOG(debug_log) << "type [IDX_REQUEST_IDR_FRAME]";
      session.idr_event->set(true);
    }

    void on_invalidate_ref_frames(session_t &session, std::span<const std::uint8_t> payload) {
      if (!long_enough(payload, invalidation_size, "IDX_INVALIDATE_REF_FRAMES")) {
        return;
      }
      const auto first = static_cast<std::int64_t>(byte_order::load_le<8>(payload.data()));
      const auto last = static_cast<std::int64_t>(byte_order::load_le<8>(payload.data() + 8));
      BOOST_LOG(debug_log) << "type [IDX_INVALIDATE_REF_FRAMES]" << '\n'
                           << "firstFrame [" << first << "]" << '\n'
                           << "lastFrame [" << last << "]";
      session.invalidate_ref_frames_event->set({first, last});
    }

    void enqueue_input(session_t &session, std::span<const std::uint8_t> packet) {
      neighbours().enqueue_input_packet(session.input, std::vector<std::uint8_t>(packet.begin(), packet.end()));
    }

    // Input of a plain control stream, encrypted with the legacy input IV.
    void on_input_data(session_t &session, std::span<const std::uint8_t> payload) {
      BOOST_LOG(debug_log) << "type [IDX_INPUT_DATA]";
      if (!long_enough(payload, input_length_size + crypto::gcm_tag_size, "IDX_INPUT_DATA")) {
        return;
      }
      const std::size_t length = byte_order::load_be32(payload.data());
      if (length < crypto::gcm_tag_size || length > payload.size() - input_length_size) {
        BOOST_LOG(warning_log) << "Dropping control message IDX_INPUT_DATA whose length [" << length
                               << "] does not fit its [" << payload.size() << "] bytes";
        return;
      }
      const auto tagged = payload.subspan(input_length_size, length);
      std::vector<std::uint8_t> plaintext;
      const std::string_view text {reinterpret_cast<const char *>(tagged.data()), tagged.size()};
      if (session.input_cipher->decrypt(text, plaintext, session.input_iv) != 0) {
        BOOST_LOG(error_log) << "Failed to verify tag";
        session::request_stop(session);
        return;
      }
      if (length >= session.input_iv.size() + crypto::gcm_tag_size) {
        const auto next_iv = tagged.last(crypto::aes_block_size);
        std::copy(next_iv.begin(), next_iv.end(), session.input_iv.begin());
      }
      enqueue_input(session, plaintext);
    }

    void decrypt_control_message(control_server_t &server, session_t &session, std::span<const std::uint8_t> payload) {
      BOOST_LOG(verbose_log) << "type [IDX_ENCRYPTED]";
      std::vector<std::uint8_t> plaintext;
      const bool short_iv = (session.config.encryption_flags_enabled & encryption::control) != 0;
      switch (open_wrapper(*session.control_cipher, session.control_receive_iv, short_iv, payload, plaintext)) {
        case open_status::runt:
          BOOST_LOG(warning_log) << "Control: Runt packet";
          return;
        case open_status::bad_tag:
          BOOST_LOG(error_log) << "Failed to verify tag";
          session::request_stop(session);
          return;
        case open_status::opened:
          break;
      }
      const std::uint16_t type = byte_order::load_le16(plaintext.data());
      const auto inner = std::span<const std::uint8_t> {plaintext}.subspan(4);
      if (type == IDX_ENCRYPTED) {
        BOOST_LOG(error_log) << "Bad packet type [IDX_ENCRYPTED] found";
        session::request_stop(session);
      } else if (type == IDX_INPUT_DATA) {
        enqueue_input(session, inner);
      } else {
        dispatch_control_message(server, type, session, inner, true);
      }
    }

  }  // namespace

  void register_control_handlers(control_server_t &server) {
    auto &handlers = server.handlers;
    handlers.emplace(IDX_PERIODIC_PING, on_periodic_ping);
    handlers.emplace(IDX_START_A, on_start_a);
    handlers.emplace(IDX_START_B, on_start_b);
    handlers.emplace(IDX_LOSS_STATS, on_loss_stats);
    handlers.emplace(IDX_REQUEST_IDR_FRAME, on_request_idr_frame);
    handlers.emplace(IDX_INVALIDATE_REF_FRAMES, on_invalidate_ref_frames);
    handlers.emplace(IDX_INPUT_DATA, on_input_data);
    handlers.emplace(IDX_ENCRYPTED, [&server](session_t &session, std::span<const std::uint8_t> payload) {
      decrypt_control_message(server, session, payload);
    });
  }

  void dispatch_control_message(control_server_t &server, std::uint16_t type, session_t &session,
                                std::span<const std::uint8_t> payload, bool reinjected) {
    if (session.config.control_protocol_type == encrypted_protocol_type && !reinjected && type != IDX_ENCRYPTED) {
      BOOST_LOG(error_log) << "Dropping unencrypted message on encrypted control stream: " << hex16(type, false);
      return;
    }
    auto found = server.handlers.find(type);
    if (found != server.handlers.end()) {
      found->second(session, payload);
      return;
    }
    BOOST_LOG(debug_log) << "type [Unknown] { " << hex16(type, false) << " }" << '\n'
                         << "---data---" << '\n'
                         << logging::clip_peer_text(reversed_hex(payload)) << '\n'
                         << "---end data---";
  }

  namespace session {
    std::span<const std::uint8_t> send_control(session_t &session, std::span<const std::uint8_t> message,
                                               std::vector<std::uint8_t> &out) {
      const sender_state state {
        .cipher = &*session.control_cipher,
        .iv = &session.control_send_iv,
        .sequence = &session.control_sequence,
        .encrypted = session.config.control_protocol_type == encrypted_protocol_type,
        .short_iv = (session.config.encryption_flags_enabled & encryption::control) != 0,
      };
      const auto bytes = encode(state, message, out);
      if (bytes.empty()) {
        BOOST_LOG(error_log) << "Couldn't encrypt control data";
      }
      return bytes;
    }
  }  // namespace session

  int send_gamepad_feedback(session_t &session, const platf::gamepad_feedback_msg_t &feedback) {
    if (session.control_peer == nullptr) {
      BOOST_LOG(warning_log) << "Couldn't send gamepad feedback data, still waiting for PING from the client";
      return -1;
    }
    const auto message = feedback_message(feedback);
    if (!message) {
      BOOST_LOG(error_log) << "Unknown gamepad feedback message type";
      return -1;
    }
    const auto &data = feedback.data;
    switch (feedback.kind) {
      case platf::feedback_kind::rumble:
        BOOST_LOG(verbose_log) << "Rumble: " << feedback.id << " :: " << hex_digits(data.rumble.lowfreq, 4) << " :: "
                               << hex_digits(data.rumble.highfreq, 4);
        break;
      case platf::feedback_kind::trigger_rumble:
        BOOST_LOG(verbose_log) << "Rumble triggers: " << feedback.id << " :: "
                               << hex_digits(data.trigger_rumble.left_trigger, 4) << " :: "
                               << hex_digits(data.trigger_rumble.right_trigger, 4);
        break;
      case platf::feedback_kind::motion_report_state:
        BOOST_LOG(verbose_log) << "Motion event state: " << feedback.id << " :: "
                               << hex_digits(data.motion_report_state.report_rate, 4) << " :: "
                               << hex_digits(data.motion_report_state.motion_type, 2);
        break;
      case platf::feedback_kind::rgb_led:
        BOOST_LOG(verbose_log) << "RGB: " << feedback.id << " :: " << hex_digits(data.rgb_led.r, 2)
                               << hex_digits(data.rgb_led.g, 2) << hex_digits(data.rgb_led.b, 2);
        break;
      default:
        break;
    }
    return send_message(session, *message, "Couldn't send gamepad feedback to [");
  }

  int send_hdr_mode(session_t &session, const video::hdr_info_raw_t &info) {
    if (session.control_peer == nullptr) {
      BOOST_LOG(warning_log) << "Couldn't send HDR mode, still waiting for PING from the client";
      return -1;
    }
    if (send_message(session, hdr_mode_message(info), "Couldn't send HDR mode to [") != 0) {
      return -1;
    }
    BOOST_LOG(debug_log) << "Sent HDR mode: " << (info.enabled ? 1 : 0);
    return 0;
  }

  int send_termination(session_t &session) {
    return send_message(session, termination_message(), "Couldn't send termination code to [");
  }

}  // namespace stream
