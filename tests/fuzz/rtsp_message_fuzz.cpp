// Feeds arbitrary bytes to the RTSP message parser, both as a request the
// way the server reads it and as an encrypted frame: the frame header is
// checked as the reader checks it, the body is run through the decryption
// with a fixed key and, when the input carries a valid tag for a message
// sealed by the fuzzer itself, parsed again. Parsed messages are written
// back out, so the serialiser sees whatever the parser lets through.
#include "stream/rtsp_frame.h"
#include "stream/rtsp_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

  constexpr std::size_t buffer_size = 2048;

  void parse_and_write_back(const char *text, std::size_t length) {
    rtsp_stream::msg_t msg {rtsp_stream::alloc_msg()};
    if (!msg || rtsp_msg_parse(msg.get(), text, length) != RTSP_PARSE_OK) {
      return;
    }
    (void) rtsp_msg_find_option(msg->options, "CSeq");
    (void) rtsp_msg_find_option(msg->options, "Content-length");
    int written = 0;
    std::free(rtsp_msg_serialize(msg.get(), &written));
  }

  crypto::aes_gcm_context &cipher() {
    static crypto::aes_gcm_context context {std::vector<std::uint8_t>(16, 0x5A), false};
    return context;
  }

  void read_frame(const std::uint8_t *data, std::size_t size) {
    if (size < rtsp_stream::encrypted_header_size) {
      return;
    }
    const auto header = rtsp_stream::read_encrypted_header(
      std::span<const std::uint8_t, rtsp_stream::encrypted_header_size> {data, rtsp_stream::encrypted_header_size});
    if (rtsp_stream::check_encrypted_header(header, 0, buffer_size) != rtsp_stream::frame_check_e::ok ||
        size - rtsp_stream::encrypted_header_size < header.length) {
      return;
    }
    const std::string_view tagged {reinterpret_cast<const char *>(data) + rtsp_stream::encrypted_tag_offset,
                                   crypto::gcm_tag_size + header.length};
    std::vector<std::uint8_t> plaintext;
    if (rtsp_stream::open_frame(cipher(), header.sequence, rtsp_stream::rtsp_direction::client, tagged, plaintext) == 0) {
      parse_and_write_back(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
    }
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::size_t length = size < buffer_size ? size : buffer_size;
  parse_and_write_back(reinterpret_cast<const char *>(data), length);
  read_frame(data, size);

  // The same bytes sealed as a valid frame reach the parser through the decryption.
  if (size > 0 && size < buffer_size - rtsp_stream::encrypted_header_size) {
    auto frame = rtsp_stream::seal_frame(cipher(), static_cast<std::uint32_t>(size), rtsp_stream::rtsp_direction::client,
                                         {reinterpret_cast<const char *>(data), size});
    read_frame(frame.data(), frame.size());
  }
  return 0;
}
