#pragma once
// Small text checks and codecs used across the gateway.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere {

  // Exactly count characters of "0123456789abcdef".
  bool is_lower_hex(std::string_view text, std::size_t count);
  std::string hex_lower(std::string_view bytes);
  std::string hex_upper(std::string_view bytes);
  // Either case; empty for an odd count or a non-digit.
  std::optional<std::string> hex_decode(std::string_view text);

  std::string base64_std(std::string_view bytes);  // with padding
  std::optional<std::string> base64_std_decode(std::string_view text);
  std::string base64_url(std::string_view bytes);  // URL-safe, no padding
  std::optional<std::string> base64_url_decode(std::string_view text);  // unpadded only

  // Query arguments in order, names and values decoded; a pair with a bad
  // escape or a ";" is skipped.
  std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
  std::vector<std::string> query_values(const std::vector<std::pair<std::string, std::string>> &query, std::string_view name);

  // "%XY" escapes of a request path decoded; a path with a bad escape stays as sent.
  std::string decode_path(const std::string &raw);

  bool starts_with(std::string_view text, std::string_view prefix);
  std::string trim_blanks(std::string_view text);

}  // namespace quillmere
