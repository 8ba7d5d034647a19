#pragma once
// Record framing of every bridge connection and of the browser's control
// stream: a 4-byte big-endian length N, 1 to the caller's limit, then N bytes.

#include "common/byte_stream.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere {

  // "invalid bridge record size" for a length of 0 or above the limit,
  // before any byte of the record is read.
  outcome<std::string> readRecord(byte_reader &reader, std::size_t limit);

  // "invalid command size" for an empty or too long record; nothing is written then.
  error writeRecordLimit(byte_writer &writer, std::string_view bytes, std::size_t limit);

}  // namespace quillmere
