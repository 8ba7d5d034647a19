#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, one line) for the Basic
// credentials and uploaded cover images.

#include <string>
#include <string_view>

namespace confighttp {

  struct base64_result {
    std::string bytes;  // what decoded before the first fault
    bool valid = false;  // the whole text was well-formed Base64
  };

  base64_result decode_base64(std::string_view text);

}  // namespace confighttp
