// Writing responses on an RTSP connection, and the debug dump of requests.
#include "stream/rtsp_frame.h"
#include "stream/rtsp_server.h"

#include "foundation/logging.h"

#include <boost/asio/write.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace rtsp_stream {

  namespace {
    constexpr const char *protocol = "RTSP/1.0";

    bool send_all(tcp::socket &sock, std::string_view data) {
      boost::system::error_code ec;
      // Synchronous on the RTSP thread; asio retries partial writes, waits while
      // the socket would block and sends without SIGPIPE.
      boost::asio::write(sock, boost::asio::buffer(data.data(), data.size()), ec);
      if (ec) {
        BOOST_LOG(error_log) << "RTSP: Couldn't send data over tcp socket: " << ec.message();
        return false;
      }
      return true;
    }

    void write_message(tcp::socket &sock, launch_session_t &launch, const _RTSP_MESSAGE &msg) {
      _RTSP_MESSAGE header_only = msg;
      header_only.payload = nullptr;
      header_only.payload_length = 0;
      int length = 0;
      std::unique_ptr<char, void (*)(void *)> serialized {rtsp_msg_serialize(&header_only, &length), std::free};
      if (!serialized) {
        BOOST_LOG(error_log) << "RTSP: couldn't serialise a response";
        return;
      }
      const std::string_view text {serialized.get(), static_cast<std::size_t>(length)};
      const std::string_view payload {msg.payload ? msg.payload : "", msg.payload ? static_cast<std::size_t>(msg.payload_length) : 0};
      BOOST_LOG(debug_log) << "---Begin Response---\n" << text << '\n' << payload << "\n---End Response---\n";

      if (launch.rtsp_cipher) {
        const std::uint32_t sequence = ++launch.rtsp_iv_counter;
        std::string plaintext {text};
        plaintext += payload;
        auto frame = seal_frame(*launch.rtsp_cipher, sequence, rtsp_direction::host, plaintext);
        if (frame.empty()) {
          BOOST_LOG(error_log) << "RTSP: couldn't encrypt a response";
          return;
        }
        send_all(sock, {reinterpret_cast<const char *>(frame.data()), frame.size()});
        return;
      }
      if (send_all(sock, text) && !payload.empty()) {
        send_all(sock, payload);
      }
    }
  }  // namespace

  void send_tcp(tcp::socket &sock, std::string_view data) {
    send_all(sock, data);
  }

  void send_response(tcp::socket &sock, launch_session_t &launch, rtsp_option_item *options, int status_code,
                     const char *status_text, int sequence_number, std::string_view payload) {
    _RTSP_MESSAGE response {};
    // Every pointer is borrowed for the length of this call.
    rtsp_msg_init_response(&response, nullptr, 0, const_cast<char *>(protocol), status_code, const_cast<char *>(status_text),
                           sequence_number, options, const_cast<char *>(payload.data()), static_cast<int>(payload.size()));
    if (payload.empty()) {
      response.payload = nullptr;
    }
    write_message(sock, launch, response);
  }

  void print_msg(const _RTSP_MESSAGE *msg) {
    auto peer_text = [](const char *text) { return logging::clip_peer_text(text ? text : ""); };
    const bool response = msg->type == TYPE_RESPONSE;
    BOOST_LOG(debug_log) << "type [" << (response ? "RESPONSE" : "REQUEST") << ']';
    BOOST_LOG(debug_log) << "sequence number [" << msg->sequence_number << ']';
    BOOST_LOG(debug_log) << "protocol :: " << peer_text(msg->protocol);
    BOOST_LOG(debug_log) << "payload :: " << logging::clip_peer_text({msg->payload ? msg->payload : "", static_cast<std::size_t>(msg->payload ? msg->payload_length : 0)});
    if (response) {
      BOOST_LOG(debug_log) << "statuscode :: " << msg->message.response.status_code;
      BOOST_LOG(debug_log) << "status :: " << peer_text(msg->message.response.status_string);
    }
    else {
      BOOST_LOG(debug_log) << "command :: " << peer_text(msg->message.request.command);
      BOOST_LOG(debug_log) << "target :: " << peer_text(msg->message.request.target);
    }
    for (auto *option = msg->options; option; option = option->next) {
      BOOST_LOG(debug_log) << peer_text(option->name) << " :: " << peer_text(option->content);
    }
    BOOST_LOG(debug_log) << "---Begin MessageBuffer---\n" << peer_text(msg->message_buffer) << "\n---End MessageBuffer---";
  }

}  // namespace rtsp_stream
