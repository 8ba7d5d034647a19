#pragma once
// The records the host and the browser gateway exchange over loopback TCP:
// a 4-byte big-endian length and that many bytes of one compact JSON text,
// or, from the host on the session channel, one media record (24-byte
// header and payload). Every function works on one connected non-blocking
// socket; none closes it or retries, the caller drops the connection.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace browser {

  // The one limit the host reads every record with, on every connection.
  inline constexpr std::size_t host_record_limit = 2'105'344;
  inline constexpr std::size_t media_header_size = 24;
  inline constexpr std::size_t media_payload_limit = 4'194'304;
  // One read takes at most this much; a large record takes several.
  inline constexpr std::size_t read_chunk_size = 65'536;

  namespace media_kind {
    inline constexpr std::uint8_t video = 1;
    inline constexpr std::uint8_t audio = 2;
    inline constexpr std::uint8_t control = 3;
  }  // namespace media_kind

  // The compact form both programs write: no blanks, UTF-8 as it is, members
  // in byte order of their keys. Throws the JSON library's type error for
  // text that is not valid UTF-8, so a digest of it never merges two texts.
  std::string compact_text(const nlohmann::json &value);

  // One record when `pending` plus what has arrived completes it, else
  // nothing (no data yet, or the record is incomplete). Bytes past the record
  // stay in `pending`. Throws std::invalid_argument "Invalid browser record
  // size" as soon as a length outside 1..host_record_limit is buffered,
  // std::runtime_error "Browser bridge disconnected" at end of stream or on a
  // read error, and the JSON library's parse error for a malformed body.
  std::optional<nlohmann::json> read_record(int socket, std::vector<std::uint8_t> &pending);

  // read_record in two steps, for a caller that parses a large body
  // elsewhere: the record's body bytes, taken out of `pending`, with the
  // same errors but the parse error; then the body parsed.
  std::optional<std::vector<std::uint8_t>> read_record_body(int socket, std::vector<std::uint8_t> &pending);
  nlohmann::json parse_record_body(const std::vector<std::uint8_t> &body);

  // The value as one record through send_all, in the compact form; text that
  // is not UTF-8 (an application name from the environment, a path) shows
  // U+FFFD where it is ill-formed instead of failing the record.
  void write_record(int socket, const nlohmann::json &value);

  // The whole buffer within 200 ms, or std::runtime_error "Browser bridge
  // backpressure timeout"; "Browser bridge closed" for any other send error.
  void send_all(int socket, std::span<const std::uint8_t> bytes);

  // One complete record holding one media record, length prefix included,
  // in one buffer of exactly its final size. Throws std::invalid_argument
  // "Frame too large" for a payload over media_payload_limit.
  std::vector<std::uint8_t> make_media_record(std::uint8_t kind, std::uint8_t flags, std::uint32_t id, std::uint64_t time,
                                              std::span<const std::uint8_t> payload);

  // A control message on the session channel: kind 3, flags, id and time 0;
  // its text is written as write_record writes it.
  void write_control_media(int socket, const nlohmann::json &value);

}  // namespace browser
