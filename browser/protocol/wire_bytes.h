/*
 * Converts unsigned integers to and from big-endian bytes at a given offset. The wider functions
 * are built from the narrower ones, so byte order is decided in the 16-bit pair alone.
 */
#pragma once
// Big-endian fields of the gateway's binary formats (media records, audio
// fragments, record lengths), read and written in one place. Callers check
// lengths before they read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::wire {

  // The cast matters where char is signed: 0xff would otherwise widen to -1 and spoil the shifts
  // and ORs of the wider reads.
  inline std::uint8_t byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]);
  }

  inline std::uint16_t get16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(byte_at(bytes, at) << 8 | byte_at(bytes, at + 1));
  }

  inline std::uint32_t get32(std::string_view bytes, std::size_t at) {
    return std::uint32_t {get16(bytes, at)} << 16 | get16(bytes, at + 2);
  }

  inline std::uint64_t get64(std::string_view bytes, std::size_t at) {
    return std::uint64_t {get32(bytes, at)} << 32 | get32(bytes, at + 4);
  }

  // Overwrites bytes in place and never grows the string; at + 1 must already exist. 0x0102 is
  // stored as 01 02.
  inline void put16(std::string &bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value);
  }

  inline void put32(std::string &bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value));
  }

  inline void put64(std::string &bytes, std::size_t at, std::uint64_t value) {
    put32(bytes, at, static_cast<std::uint32_t>(value >> 32));
    put32(bytes, at + 4, static_cast<std::uint32_t>(value));
  }

  // For a prefix sent on its own: 258 becomes 00 00 01 02.
  inline std::string be32(std::uint32_t value) {
    std::string bytes(4, '\0');
    put32(bytes, 0, value);
    return bytes;
  }

}  // namespace quillmere::wire
