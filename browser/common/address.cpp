#include "common/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace quillmere {

  namespace {
    constexpr std::array<std::uint8_t, 12> mapped_prefix {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

    std::uint32_t v4_value(const std::array<std::uint8_t, 16> &bytes) {
      return std::uint32_t {bytes[12]} << 24 | std::uint32_t {bytes[13]} << 16 | std::uint32_t {bytes[14]} << 8 | bytes[15];
    }
  }  // namespace

  std::optional<ip_address> ip_address::parse(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.find('%') != std::string_view::npos) {
      return std::nullopt;
    }
    std::string terminated(text);
    ip_address address;
    in_addr v4 {};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
      address.v4_ = true;
      std::memcpy(address.bytes_.data() + 12, &v4, 4);
      return address;
    }
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
      std::memcpy(address.bytes_.data(), &v6, 16);
      return address;
    }
    return std::nullopt;
  }

  ip_address ip_address::from_socket_address(const sockaddr_storage &storage) {
    ip_address address;
    if (storage.ss_family == AF_INET) {
      const auto &v4 = reinterpret_cast<const sockaddr_in &>(storage);
      address.v4_ = true;
      std::memcpy(address.bytes_.data() + 12, &v4.sin_addr, 4);
    }
    else if (storage.ss_family == AF_INET6) {
      const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(storage);
      std::memcpy(address.bytes_.data(), &v6.sin6_addr, 16);
    }
    return address;
  }

  bool ip_address::is_v4_in_v6() const noexcept {
    return !v4_ && std::memcmp(bytes_.data(), mapped_prefix.data(), mapped_prefix.size()) == 0;
  }

  ip_address ip_address::unmapped() const noexcept {
    auto copy = *this;
    if (is_v4_in_v6()) {
      copy.v4_ = true;
      std::fill(copy.bytes_.begin(), copy.bytes_.begin() + 12, 0);
    }
    return copy;
  }

  bool ip_address::in_ipv4_prefix(std::uint32_t network, int bits) const noexcept {
    auto plain = unmapped();
    if (!plain.v4_) {
      return false;
    }
    auto mask = bits == 0 ? 0u : ~std::uint32_t {0} << (32 - bits);
    return (v4_value(plain.bytes_) & mask) == (network & mask);
  }

  bool ip_address::is_unspecified() const noexcept {
    if (v4_) {
      return v4_value(bytes_) == 0;
    }
    return std::all_of(bytes_.begin(), bytes_.end(), [](auto b) { return b == 0; });
  }

  bool ip_address::is_loopback() const noexcept {
    auto plain = unmapped();
    if (plain.v4_) {
      return plain.bytes_[12] == 127;
    }
    static const std::array<std::uint8_t, 16> one {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes_ == one;
  }

  bool ip_address::is_multicast() const noexcept {
    auto plain = unmapped();
    return plain.v4_ ? (plain.bytes_[12] & 0xf0) == 0xe0 : bytes_[0] == 0xff;
  }

  bool ip_address::is_link_local_unicast() const noexcept {
    auto plain = unmapped();
    return plain.v4_ ? (plain.bytes_[12] == 169 && plain.bytes_[13] == 254) : (bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80);
  }

  bool ip_address::is_global_unicast() const noexcept {
    auto plain = unmapped();
    if (plain.v4_ && v4_value(plain.bytes_) == 0xffffffffu) {
      return false;
    }
    return !is_unspecified() && !is_loopback() && !is_multicast() && !is_link_local_unicast();
  }

  bool ip_address::is_private() const noexcept {
    auto plain = unmapped();
    if (plain.v4_) {
      return in_ipv4_prefix(0x0a000000u, 8) || in_ipv4_prefix(0xac100000u, 12) || in_ipv4_prefix(0xc0a80000u, 16);
    }
    return (bytes_[0] & 0xfe) == 0xfc;
  }

  std::string ip_address::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (v4_) {
      ::inet_ntop(AF_INET, bytes_.data() + 12, buffer, sizeof(buffer));
    }
    else {
      ::inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof(buffer));
    }
    return buffer;
  }

  outcome<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
    auto fail = [&](const char *why) {
      return error("address " + std::string(text) + ": " + why);
    };
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return fail("missing port in address");
    }
    std::string_view host;
    if (!text.empty() && text.front() == '[') {
      auto close = text.find(']');
      if (close == std::string_view::npos) {
        return fail("missing ']' in address");
      }
      if (close + 1 == text.size()) {
        return fail("missing port in address");
      }
      if (close + 1 != colon) {
        return fail(text[close + 1] == ':' ? "too many colons in address" : "missing port in address");
      }
      host = text.substr(1, close - 1);
    }
    else {
      host = text.substr(0, colon);
      if (host.find(':') != std::string_view::npos) {
        return fail("too many colons in address");
      }
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
    auto port = text.substr(colon + 1);
    if (port.find_first_of("[]") != std::string_view::npos) {
      return fail("unexpected bracket in address");
    }
    return std::pair<std::string, std::string>(std::string(host), std::string(port));
  }

  std::string join_host_port(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) {
      return "[" + std::string(host) + "]:" + std::string(port);
    }
    return std::string(host) + ":" + std::string(port);
  }

}  // namespace quillmere
