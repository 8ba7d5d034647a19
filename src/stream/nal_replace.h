#pragma once
// Splicing rewritten parameter sets into an encoded frame before it is sent.
// Frames come in start-code framing (00 00 01 or 00 00 00 01 before each
// unit) or length-prefixed framing (a 1- to 4-byte big-endian length before
// each unit); both functions handle either and never change their inputs.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace stream {

  using byte_view = std::span<const std::uint8_t>;

  // Exchanges `old_unit` for `new_unit` where it starts a unit within the
  // first 4096 bytes of the frame; otherwise replaces the first unit of the
  // new unit's parameter-set type. A copy of the frame when neither applies.
  std::vector<std::uint8_t> replace_nal_unit(byte_view frame, byte_view old_unit, byte_view new_unit);

  // Puts `unit` (bare, without start code or prefix) in place of the frame's
  // first unit of the H.264 or HEVC type; nothing when the frame has none, or
  // when a length prefix of the frame's size could not hold the new length.
  std::optional<std::vector<std::uint8_t>> replace_nal_unit_of_type(byte_view frame, bool hevc, int type, byte_view unit);

}  // namespace stream
