/*
 * Plays a scripted RTSP client over blocking sockets, builds its requests and takes the answers
 * apart. The clear and the encrypted round trips both end in send_and_read, which connects, sends
 * and collects bytes; the encrypted one seals the text first and opens the answer afterwards. A
 * failed connection or a bad frame is reported in the returned struct, so that a test can expect
 * one.
 */
#include "rtsp_test_client.h"

#include "stream/rtsp_frame.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace rtsp_test {

  namespace {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;

    // No bytes with connected set means that the server closed without answering. The source
    // address matters because the server compares it with the launch's client.
    answer_t send_and_read(std::uint16_t port, const std::vector<std::string> &pieces, const std::string &source) {
      asio::io_context io;
      tcp::socket sock {io};
      boost::system::error_code ec;
      sock.open(tcp::v4(), ec);
      sock.bind({asio::ip::make_address(source), 0}, ec);
      sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      answer_t answer;
      if (ec) {
        return answer;
      }
      answer.connected = true;
      // A hung server fails the test instead of stalling it.
      timeval limit {15, 0};
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
          // Without the pause TCP could merge the pieces, and the server's handling of split
          // requests would go untested.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        asio::write(sock, asio::buffer(pieces[i]), ec);
      }
      char buffer[4096];
      for (;;) {
        const auto n = sock.read_some(asio::buffer(buffer), ec);
        if (ec) {
          break;
        }
        answer.bytes.append(buffer, n);
      }
      return answer;
    }
  }  // namespace

  answer_t round_trip(std::uint16_t port, const std::vector<std::string> &pieces, const std::string &source) {
    return send_and_read(port, pieces, source);
  }

  answer_t round_trip(std::uint16_t port, const std::string &text) {
    return send_and_read(port, {text}, "127.0.0.1");
  }

  std::vector<std::uint8_t> client_frame(const std::vector<std::uint8_t> &key, std::uint32_t sequence, const std::string &text) {
    crypto::aes_gcm_context cipher {key, false};
    return rtsp_stream::seal_frame(cipher, sequence, rtsp_stream::rtsp_direction::client, text);
  }

  // Leaves framed false unless the bytes are exactly one encrypted frame that opens under the key:
  // a clear answer, a cut frame or trailing bytes all fail.
  encrypted_answer_t open_host_frame(const std::vector<std::uint8_t> &key, const std::string &bytes) {
    encrypted_answer_t answer;
    if (bytes.size() < rtsp_stream::encrypted_header_size) {
      return answer;
    }
    // The span has a fixed extent, so the size check above must come first.
    const auto header = rtsp_stream::read_encrypted_header(std::span<const std::uint8_t, rtsp_stream::encrypted_header_size> {
      reinterpret_cast<const std::uint8_t *>(bytes.data()), rtsp_stream::encrypted_header_size});
    if (!header.encrypted || bytes.size() != rtsp_stream::encrypted_header_size + header.length) {
      return answer;
    }
    crypto::aes_gcm_context cipher {key, false};
    std::vector<std::uint8_t> plaintext;
    // A true result means failure, so the answer is filled in only after this.
    if (rtsp_stream::open_frame(cipher, header.sequence, rtsp_stream::rtsp_direction::host,
                                std::string_view {bytes}.substr(rtsp_stream::encrypted_tag_offset), plaintext)) {
      return answer;
    }
    answer.framed = true;
    answer.sequence = header.sequence;
    answer.plaintext.assign(plaintext.begin(), plaintext.end());
    return answer;
  }

  encrypted_answer_t round_trip_encrypted(std::uint16_t port, const std::vector<std::uint8_t> &key, std::uint32_t sequence,
                                        const std::string &text) {
    const auto frame = client_frame(key, sequence, text);
    const auto answer = round_trip(port, std::string(frame.begin(), frame.end()));
    return open_host_frame(key, answer.bytes);
  }

  // The caller ends each extra header with CRLF; the empty line is added here. No length header is
  // derived from the body, so a test can announce a wrong one.
  std::string request(const std::string &command, const std::string &target, int cseq, const std::string &headers,
                      const std::string &body) {
    return command + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n" + body;
  }

  // For "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" the lines end at 15 and 24. The next CRLF is found at
  // 26, where its search began, and that empty line stops the loop.
  std::vector<std::string> header_lines(const std::string &response) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = response.find("\r\n"); end != std::string::npos && end != start; start = end + 2, end = response.find("\r\n", start)) {
      lines.push_back(response.substr(start, end - start));
    }
    return lines;
  }

  std::string body_of(const std::string &response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string {} : response.substr(end + 4);
  }

}  // namespace rtsp_test
