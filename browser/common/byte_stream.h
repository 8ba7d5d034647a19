#pragma once
// What record framing reads from and writes to: a bridge connection, and
// later a WebTransport stream.

#include "common/error.h"

#include <cstddef>
#include <cstdint>

namespace quillmere {

  class byte_reader {
  public:
    virtual ~byte_reader() = default;
    // At least one byte, or 0 at the end of input.
    virtual outcome<std::size_t> read_some(std::uint8_t *into, std::size_t size) = 0;
  };

  class byte_writer {
  public:
    virtual ~byte_writer() = default;
    // How many bytes went out; 0 without an error is a short write.
    virtual outcome<std::size_t> write_some(const std::uint8_t *from, std::size_t size) = 0;
  };

  // Exactly size bytes: "EOF" when none came, "unexpected EOF" when some did.
  error read_full(byte_reader &reader, std::uint8_t *into, std::size_t size);
  // Every byte, or the first error; a write of 0 bytes is "short write".
  error write_all(byte_writer &writer, const std::uint8_t *from, std::size_t size);

}  // namespace quillmere
