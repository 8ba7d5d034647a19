#pragma once
// The start-up checks of the host's flags: the bridge address and the origin.

#include <optional>
#include <string>

namespace quillmere {

  // An IP literal that is a loopback address, with a port.
  bool valid_bridge_address(const std::string &bridge);

  // The host of an exact HTTPS origin ("https", a host, no user information,
  // no path, not even "/", no query, no fragment), without port and brackets.
  std::optional<std::string> exact_origin_host(const std::string &origin);

}  // namespace quillmere
