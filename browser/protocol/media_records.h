#pragma once
// The host's media records as the gateway passes them on: a video record
// whole behind a 4-byte length on the recovery stream, an audio record cut
// into fragment datagrams with three parity fragments per group of up to
// eight, computed over GF(2^8) (polynomial 0x11D) so the browser rebuilds up
// to three lost fragments of a group without a retransmission.

#include "common/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

  constexpr std::size_t media_header_size = 24;
  constexpr std::size_t media_payload_limit = 4194304;
  constexpr std::size_t media_record_limit = media_header_size + media_payload_limit;

  constexpr std::size_t fragment_header_size = 32;
  constexpr std::size_t fragment_body_size = 960;
  constexpr std::size_t fragment_group = 8;
  constexpr std::size_t parity_fragments = 3;
  constexpr std::uint8_t parity_flag = 2;

  enum media_kind : std::uint8_t { media_video = 1, media_audio = 2, media_control = 3 };

  // The fields of a valid record's 24-byte header (magic "QL", version 1,
  // kind 1 to 3, payload length equal to the record's length - 24).
  struct media_header {
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
    std::uint32_t id = 0;
    std::uint64_t time = 0;
    std::uint32_t payload_length = 0;

    bool key() const { return (flags & 1) != 0; }
  };

  // Empty for a record that is not valid.
  std::optional<media_header> read_media_header(std::string_view record);

  // One record for tests and tools: the header made from the fields, then the payload.
  std::string make_media_record(std::uint8_t kind, std::uint8_t flags, std::uint32_t id, std::uint64_t time, std::string_view payload);

  // The 4-byte length, then the record; short writes are repeated.
  error writeMediaRecord(byte_writer &writer, std::string_view record);

  // Sends one datagram; its error stops the record.
  using datagram_sender = std::function<error(std::string_view datagram)>;
  // Every data fragment of a group, then its parity 0, 1 and 2, group by group.
  error fragments(std::string_view record, const datagram_sender &send);

  // GF(2^8) with the reduction polynomial 0x11D.
  std::uint8_t gfMul(std::uint8_t a, std::uint8_t b);
  std::uint8_t gfPow(std::uint8_t a, std::uint64_t power);
  // The weight of column c (0-7) of a group in parity ordinal p (0-2): 1 for
  // p = 0, else the inverse of the byte value c + p + 8.
  std::uint8_t parityCoefficient(unsigned ordinal, unsigned column);

}  // namespace quillmere
