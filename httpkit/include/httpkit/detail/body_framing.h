#pragma once
// How a request declares its body, decided once from its headers.

#include "httpkit/header_map.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace httpkit::detail {

  enum class body_kind {
    none,
    length,
    chunked,
    malformed,  // framing that two parsers could read differently: never served
  };

  struct body_framing {
    body_kind kind = body_kind::none;
    std::uint64_t length = 0;
  };

  // A request is refused as malformed when it carries both "Content-Length" and
  // "Transfer-Encoding", a transfer coding other than exactly "chunked", more
  // than one "Transfer-Encoding" header, "Content-Length" values that disagree,
  // or a "Content-Length" without a digit or beyond 64 bits.
  body_framing classify_body_framing(const header_map &headers);

  // Decimal, read the way strtoull reads it; empty without a digit or on overflow.
  std::optional<std::uint64_t> parse_content_length(std::string_view value);

  // Hexadecimal size at the start of a chunk-size line; an extension after ";"
  // and the CR are ignored. Empty without a hex digit or on overflow.
  std::optional<std::uint64_t> parse_chunk_size(std::string_view line);

}  // namespace httpkit::detail
