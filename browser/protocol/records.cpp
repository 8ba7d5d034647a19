/*
 * Reads and writes length-prefixed records over a byte stream. Both directions check the size
 * against the caller's limit, so the two ends need compatible limits.
 */
#include "protocol/records.h"

#include <array>
#include <cstdint>

namespace quillmere {

  outcome<std::string> readRecord(byte_reader &reader, std::size_t limit) {
    std::array<std::uint8_t, 4> header {};
    if (auto failure = read_full(reader, header.data(), header.size())) {
      return failure;
    }
    // Each byte is widened before its shift, which keeps a high first byte out of the sign bit of
    // an int. 00 00 01 02 reads as 258.
    std::uint32_t length = std::uint32_t {header[0]} << 24 | std::uint32_t {header[1]} << 16 |
                           std::uint32_t {header[2]} << 8 | header[3];
    // Checked before the allocation below, so a peer's length cannot make it larger than the
    // limit.
    if (length == 0 || length > limit) {
      return error("invalid bridge record size");
    }
    std::string record(length, '\0');
    if (auto failure = read_full(reader, reinterpret_cast<std::uint8_t *>(record.data()), record.size())) {
      return failure;
    }
    return record;
  }

  error writeRecordLimit(byte_writer &writer, std::string_view bytes, std::size_t limit) {
    // The last test matters when the limit itself exceeds 32 bits: the prefix could not hold such
    // a size.
    if (bytes.empty() || bytes.size() > limit || bytes.size() > 0xffffffffu) {
      return error("invalid command size");
    }
    auto length = static_cast<std::uint32_t>(bytes.size());
    const std::array<std::uint8_t, 4> header {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    if (auto failure = write_all(writer, header.data(), header.size())) {
      return failure;
    }
    return write_all(writer, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  }

}  // namespace quillmere
