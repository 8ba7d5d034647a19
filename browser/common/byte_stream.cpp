#include "common/byte_stream.h"

namespace quillmere {

  error read_full(byte_reader &reader, std::uint8_t *into, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
      auto got = reader.read_some(into + have, size - have);
      if (!got) {
        if (have > 0 && got.failure().is(error_kind::end_of_input)) {
          return error("unexpected EOF", error_kind::unexpected_end);
        }
        return got.failure();
      }
      if (*got == 0) {
        return have == 0 ? error("EOF", error_kind::end_of_input) : error("unexpected EOF", error_kind::unexpected_end);
      }
      have += *got;
    }
    return {};
  }

  error write_all(byte_writer &writer, const std::uint8_t *from, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      auto wrote = writer.write_some(from + sent, size - sent);
      if (!wrote) {
        return wrote.failure();
      }
      if (*wrote == 0) {
        return error("short write");
      }
      sent += *wrote;
    }
    return {};
  }

}  // namespace quillmere
