#pragma once
// JSON helpers shared by the relays and the certificate state.

#include "common/error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quillmere {

  // Compact text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
  template <class Json>
  std::string compact(const Json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // Indented by two blanks per level, no final line feed.
  template <class Json>
  std::string indented(const Json &value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // One JSON value, or empty for text that is not one.
  std::optional<nlohmann::json> parse_json(std::string_view text);

  // The first JSON value of the text and what follows it, for strict
  // decoders that refuse trailing data.
  outcome<nlohmann::json> parse_json_strict(std::string_view text);

  // Names are matched ignoring ASCII case, the way the state files were always read.
  bool key_matches(std::string_view key, std::string_view name);

}  // namespace quillmere
