#pragma once
// Case-insensitive multimap shared by request headers, reply headers and
// query arguments. A lookup by name yields the entry added last.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace httpkit {

  // Only the ASCII letters A to Z are folded; every other byte must match.
  bool equal_ignore_case(std::string_view a, std::string_view b) noexcept;

  // Names that are equal ignoring case hash alike.
  std::uint64_t hash_ignore_case(std::string_view name) noexcept;

  struct case_insensitive_equal {
    bool operator()(const std::string &a, const std::string &b) const noexcept {
      return equal_ignore_case(a, b);
    }
  };

  struct case_insensitive_hash {
    std::size_t operator()(const std::string &name) const noexcept {
      return static_cast<std::size_t>(hash_ignore_case(name));
    }
  };

  // Entries of one name stay together, newest in front (the standard library's
  // multimap inserts an equal key ahead of its group; a test pins that down).
  using header_map = std::unordered_multimap<std::string, std::string, case_insensitive_hash, case_insensitive_equal>;

}  // namespace httpkit
