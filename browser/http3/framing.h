#pragma once
// HTTP/3 wire pieces in one place: variable-length integers, frame headers,
// SETTINGS, and the stream and frame types the gateway knows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::h3 {

  // Frame types.
  constexpr std::uint64_t frame_data = 0x00;
  constexpr std::uint64_t frame_headers = 0x01;
  constexpr std::uint64_t frame_cancel_push = 0x03;
  constexpr std::uint64_t frame_settings = 0x04;
  constexpr std::uint64_t frame_push_promise = 0x05;
  constexpr std::uint64_t frame_goaway = 0x07;
  constexpr std::uint64_t frame_max_push_id = 0x0d;

  // Unidirectional stream types.
  constexpr std::uint64_t stream_control = 0x00;
  constexpr std::uint64_t stream_push = 0x01;
  constexpr std::uint64_t stream_qpack_encoder = 0x02;
  constexpr std::uint64_t stream_qpack_decoder = 0x03;

  // Settings.
  constexpr std::uint64_t setting_qpack_max_table_capacity = 0x01;
  constexpr std::uint64_t setting_max_field_section_size = 0x06;
  constexpr std::uint64_t setting_qpack_blocked_streams = 0x07;
  constexpr std::uint64_t setting_enable_connect_protocol = 0x08;

  // Error codes.
  constexpr std::uint64_t no_error = 0x100;
  constexpr std::uint64_t general_protocol_error = 0x101;
  constexpr std::uint64_t internal_error = 0x102;
  constexpr std::uint64_t stream_creation_error = 0x103;
  constexpr std::uint64_t closed_critical_stream = 0x104;
  constexpr std::uint64_t frame_unexpected = 0x105;
  constexpr std::uint64_t frame_error = 0x106;
  constexpr std::uint64_t excessive_load = 0x107;
  constexpr std::uint64_t id_error = 0x108;
  constexpr std::uint64_t settings_error = 0x109;
  constexpr std::uint64_t missing_settings = 0x10a;
  constexpr std::uint64_t request_incomplete = 0x10d;
  constexpr std::uint64_t message_error = 0x10e;

  // Reserved types (0x1f * N + 0x21) that peers send to keep extension points open.
  bool is_reserved(std::uint64_t type);

  // A variable-length integer at the front of the bytes: its value and size;
  // empty while the bytes are too few.
  std::optional<std::pair<std::uint64_t, std::size_t>> read_varint(std::string_view bytes);
  void write_varint(std::string &out, std::uint64_t value);
  std::size_t varint_size(std::uint64_t value);

  struct frame_header {
    std::uint64_t type = 0;
    std::uint64_t length = 0;
    std::size_t header_size = 0;
  };
  // Empty while the header is incomplete.
  std::optional<frame_header> read_frame_header(std::string_view bytes);
  std::string frame(std::uint64_t type, std::string_view payload);

  using settings_list = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  std::string encode_settings(const settings_list &settings);
  // Empty for a payload that does not parse or repeats an identifier.
  std::optional<settings_list> decode_settings(std::string_view payload);

}  // namespace quillmere::h3
