#include "httpkit/header_map.h"

namespace httpkit {

  namespace {
    constexpr char fold_ascii(char c) noexcept {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }  // namespace

  bool equal_ignore_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (fold_ascii(a[i]) != fold_ascii(b[i])) {
        return false;
      }
    }
    return true;
  }

  std::uint64_t hash_ignore_case(std::string_view name) noexcept {
    std::uint64_t h = 0;
    for (char byte : name) {
      // The byte is taken as signed and widened with its sign, so names with
      // bytes above 0x7F hash the same on every build of the host.
      auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(fold_ascii(byte))));
      h ^= (h << 6) + c + 0x9e3779b9u + (h >> 2);
    }
    return h;
  }

}  // namespace httpkit
