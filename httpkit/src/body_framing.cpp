#include "httpkit/detail/body_framing.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace httpkit::detail {

  namespace {

    std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
      std::string terminated(text);
      errno = 0;
      char *end = nullptr;
      auto value = std::strtoull(terminated.c_str(), &end, base);
      if (end == terminated.c_str() || errno == ERANGE) {
        return std::nullopt;
      }
      return static_cast<std::uint64_t>(value);
    }

  }  // namespace

  std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    return parse_unsigned(value, 10);
  }

  std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
    return parse_unsigned(line, 16);
  }

  body_framing classify_body_framing(const header_map &headers) {
    body_framing framing;

    auto lengths = headers.equal_range("Content-Length");
    bool has_length = lengths.first != lengths.second;
    for (auto it = lengths.first; it != lengths.second; ++it) {
      auto length = parse_content_length(it->second);
      if (!length || (it != lengths.first && *length != framing.length)) {
        return {body_kind::malformed, 0};
      }
      framing.length = *length;
    }

    auto codings = headers.count("Transfer-Encoding");
    if (codings > 0) {
      if (has_length || codings > 1 || headers.find("Transfer-Encoding")->second != "chunked") {
        return {body_kind::malformed, 0};
      }
      return {body_kind::chunked, 0};
    }
    framing.kind = has_length ? body_kind::length : body_kind::none;
    return framing;
  }

}  // namespace httpkit::detail
