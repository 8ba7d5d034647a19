#pragma once
// The secrets of the bridge: instance identifier, status credential,
// sign-in tokens and tickets, each 32 random bytes as 64 lowercase hex
// digits, and the constant-time comparison they are checked with.

#include <string>
#include <string_view>

namespace browser {

  // Throws std::runtime_error "Random generator failed".
  std::string random_hex_token();

  // Lengths first, then every byte, taking the same time wherever they differ.
  bool tokens_equal(std::string_view given, std::string_view expected);

}  // namespace browser
