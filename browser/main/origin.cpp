/*
 * Checks the configured bridge address and public origin by their text alone, without a name
 * lookup. Both functions refuse by returning an empty or false result and leave the message to the
 * caller.
 */
#include "main/origin.h"

#include "common/address.h"

#include <string_view>

namespace quillmere {

  bool valid_bridge_address(const std::string &bridge) {
    auto parts = split_host_port(bridge);
    if (!parts) {
      return false;
    }
    // A host name such as localhost is refused, as only an IP literal parses.
    auto ip = ip_address::parse(parts->first);
    return ip && ip->is_loopback();
  }

  // "https", a host, no user, no path (not even "/"), no query, no fragment.
  std::optional<std::string> exact_origin_host(const std::string &origin) {
    constexpr std::string_view scheme = "https://";
    if (origin.substr(0, scheme.size()) != scheme) {
      return std::nullopt;
    }
    auto authority = std::string_view(origin).substr(scheme.size());
    // Any of these characters would begin a path, query or fragment, or end user information.
    if (authority.find_first_of("/?#@") != std::string_view::npos || authority.empty()) {
      return std::nullopt;
    }
    std::string host(authority);
    // Brackets come first because an IPv6 literal has colons of its own: for "[::1]:8443" close is
    // 4, and the three characters from index 1 give "::1".
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string::npos) {
        return std::nullopt;
      }
      auto rest = host.substr(close + 1);
      if (!rest.empty() && rest.front() != ':') {
        return std::nullopt;
      }
      host = host.substr(1, close - 1);
    }
    else if (auto colon = host.rfind(':'); colon != std::string::npos) {
      auto port = host.substr(colon + 1);
      if (port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      host = host.substr(0, colon);
    }
    // Catches an authority such as ":8443" or "[]", which is not empty but names no host.
    if (host.empty()) {
      return std::nullopt;
    }
    return host;
  }

}  // namespace quillmere
