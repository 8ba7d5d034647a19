// Reading one request from an accepted RTSP connection, in the clear or in
// encrypted frames when the connection's launch asked for encrypted RTSP.
#include "stream/rtsp_frame.h"
#include "stream/rtsp_server.h"

#include "foundation/logging.h"

#include <boost/asio/read.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace rtsp_stream {

  namespace {
    namespace asio = boost::asio;

    constexpr std::string_view header_end = "\r\n\r\n";

    // The digits from the first one on; 0 when there is none.
    std::size_t content_length_of(const char *value) {
      const char *digits = value + std::strcspn(value, "0123456789");
      std::size_t length = 0;
      for (; *digits >= '0' && *digits <= '9'; ++digits) {
        length = std::min<std::size_t>(length * 10 + (*digits - '0'), max_request_size + 1);
      }
      return length;
    }
  }  // namespace

  void socket_t::close_if_idle(std::chrono::milliseconds limit) {
    idle_timer_.expires_after(limit);
    idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
      auto self = weak.lock();
      if (ec || !self || !self->sock.is_open()) {
        return;
      }
      BOOST_LOG(debug_log) << "RTSP: closing a connection whose request did not arrive in time";
      self->closed_as_idle_ = true;
      boost::system::error_code ignored;
      self->sock.close(ignored);
    });
  }

  bool socket_t::closed_as_idle(const boost::system::error_code &ec) const {
    return closed_as_idle_ && ec == asio::error::operation_aborted;
  }

  void socket_t::refuse(const char *close_log) {
    send_response(sock, *session, nullptr, 400, "BAD REQUEST", -1);
    boost::system::error_code ec;
    sock.close(ec);
    if (ec && close_log) {
      BOOST_LOG(error_log) << close_log << ec.message();
    }
  }

  void socket_t::read() {
    const bool encrypted = session->rtsp_cipher.has_value();
    if (begin == buffer_end() || (encrypted && begin + encrypted_header_size >= buffer_end())) {
      BOOST_LOG(error_log) << "RTSP: read(): Exceeded maximum rtsp packet size: " << max_request_size;
      refuse(nullptr);
      return;
    }
    if (encrypted) {
      asio::async_read(sock, asio::buffer(begin, encrypted_header_size),
                       [self = shared_from_this()](const boost::system::error_code &ec, std::size_t bytes) {
                         self->handle_read_encrypted_header(ec, bytes);
                       });
      return;
    }
    sock.async_read_some(asio::buffer(begin, buffer_end() - begin),
                         [self = shared_from_this()](const boost::system::error_code &ec, std::size_t bytes) {
                           self->handle_read_plaintext(ec, bytes);
                         });
  }

  void socket_t::handle_read_plaintext(const boost::system::error_code &ec, std::size_t bytes) {
    if (closed_as_idle(ec)) {
      return;
    }
    BOOST_LOG(debug_log) << "handle_read_plaintext(): Handle read of size: " << bytes << " bytes";
    if (ec) {
      BOOST_LOG(error_log) << "RTSP: handle_read_plaintext(): Couldn't read from tcp socket: " << ec.message();
      boost::system::error_code close_ec;
      sock.close(close_ec);
      if (close_ec) {
        BOOST_LOG(error_log) << "RTSP: handle_read_plaintext(): Couldn't close tcp socket: " << close_ec.message();
      }
      return;
    }
    // A header end split across two reads is found too.
    char *received_end = begin + bytes;
    char *search_from = std::max(msg_buf.data(), begin - (header_end.size() - 1));
    char *found = std::search(search_from, received_end, header_end.begin(), header_end.end());
    if (found == received_end) {
      begin = received_end;
      read();
      return;
    }
    crlf = found + header_end.size();
    begin = crlf;
    handle_plaintext_payload(ec, received_end - crlf);
  }

  void socket_t::read_plaintext_payload() {
    if (begin == buffer_end()) {
      BOOST_LOG(error_log) << "RTSP: read_plaintext_payload(): Exceeded maximum rtsp packet size: " << max_request_size;
      refuse(nullptr);
      return;
    }
    sock.async_read_some(asio::buffer(begin, buffer_end() - begin),
                         [self = shared_from_this()](const boost::system::error_code &ec, std::size_t bytes) {
                           self->handle_plaintext_payload(ec, bytes);
                         });
  }

  void socket_t::handle_plaintext_payload(const boost::system::error_code &ec, std::size_t bytes) {
    if (closed_as_idle(ec)) {
      return;
    }
    static constexpr const char *close_log = "RTSP: handle_plaintext_payload(): Couldn't close tcp socket: ";
    BOOST_LOG(debug_log) << "handle_plaintext_payload(): Handle read of size: " << bytes << " bytes";
    if (ec) {
      BOOST_LOG(error_log) << "RTSP: handle_plaintext_payload(): Couldn't read from tcp socket: " << ec.message();
      boost::system::error_code close_ec;
      sock.close(close_ec);
      if (close_ec) {
        BOOST_LOG(error_log) << close_log << close_ec.message();
      }
      return;
    }

    char *end = begin + bytes;
    msg_t req {alloc_msg()};
    if (!req) {
      refuse(close_log);
      return;
    }
    if (int result = rtsp_msg_parse(req.get(), msg_buf.data(), end - msg_buf.data())) {
      BOOST_LOG(error_log) << "Malformed RTSP message: [" << result << ']';
      refuse(close_log);
      return;
    }

    std::size_t content_length = 0;
    if (const char *value = rtsp_msg_find_option(req->options, "Content-length")) {
      BOOST_LOG(debug_log) << "Found Content-Length: " << logging::clip_peer_text(value) << " bytes";
      content_length = content_length_of(value);
    }

    const auto body_received = static_cast<std::size_t>(end - crlf);
    if (body_received < content_length) {
      // The whole message is parsed again once more of it has arrived.
      begin = end;
      read_plaintext_payload();
      return;
    }
    if (body_received > content_length) {
      BOOST_LOG(warning_log) << "(end - socket->crlf) > content_length -- " << body_received << " > " << content_length;
    }
    print_msg(req.get());
    begin = end;
    message_handler(sock, *session, std::move(req));
  }

  void socket_t::handle_read_encrypted_header(const boost::system::error_code &ec, std::size_t bytes) {
    if (closed_as_idle(ec)) {
      return;
    }
    static constexpr const char *close_log = "RTSP: handle_read_encrypted_header(): Couldn't close tcp socket: ";
    BOOST_LOG(debug_log) << "handle_read_encrypted_header(): Handle read of size: " << bytes << " bytes";
    if (ec || bytes < encrypted_header_size) {
      BOOST_LOG(error_log) << "RTSP: handle_read_encrypted_header(): Couldn't read from tcp socket: " << ec.message();
      refuse(close_log);
      return;
    }
    const auto header = read_encrypted_header(std::span<const std::uint8_t, encrypted_header_size> {
      reinterpret_cast<const std::uint8_t *>(begin), encrypted_header_size});
    const auto check = check_encrypted_header(header, begin - msg_buf.data(), msg_buf.size());
    if (check == frame_check_e::unencrypted) {
      BOOST_LOG(error_log) << "RTSP: handle_read_encrypted_header(): Rejecting unencrypted RTSP message";
      refuse(close_log);
      return;
    }
    if (check == frame_check_e::too_large) {
      BOOST_LOG(error_log) << "RTSP: handle_read_encrypted_header(): Exceeded maximum rtsp packet size: " << max_request_size;
      refuse(close_log);
      return;
    }
    encrypted_ = header;
    asio::async_read(sock, asio::buffer(begin + encrypted_header_size, header.length),
                     [self = shared_from_this()](const boost::system::error_code &read_ec, std::size_t read_bytes) {
                       self->handle_read_encrypted(read_ec, read_bytes);
                     });
  }

  void socket_t::handle_read_encrypted(const boost::system::error_code &ec, std::size_t bytes) {
    if (closed_as_idle(ec)) {
      return;
    }
    static constexpr const char *close_log = "RTSP: handle_read_encrypted_message(): Couldn't close tcp socket: ";
    BOOST_LOG(debug_log) << "handle_read_encrypted(): Handle read of size: " << bytes << " bytes";
    if (ec || bytes < encrypted_.length) {
      BOOST_LOG(error_log) << "RTSP: handle_read_encrypted(): Couldn't read from tcp socket: " << ec.message();
      refuse(close_log);
      return;
    }

    const std::string_view tagged {begin + encrypted_tag_offset, crypto::gcm_tag_size + encrypted_.length};
    std::vector<std::uint8_t> plaintext;
    if (open_frame(*session->rtsp_cipher, encrypted_.sequence, rtsp_direction::client, tagged, plaintext)) {
      BOOST_LOG(error_log) << "Failed to verify RTSP message tag";
      refuse(close_log);
      return;
    }

    msg_t req {alloc_msg()};
    if (!req) {
      refuse(close_log);
      return;
    }
    if (int result = rtsp_msg_parse(req.get(), reinterpret_cast<const char *>(plaintext.data()), plaintext.size())) {
      BOOST_LOG(error_log) << "Malformed RTSP message: [" << result << ']';
      refuse(close_log);
      return;
    }
    print_msg(req.get());
    message_handler(sock, *session, std::move(req));
  }

}  // namespace rtsp_stream
