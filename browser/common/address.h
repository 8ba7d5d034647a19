#pragma once
// IP addresses and "host:port" texts, read the way the gateway's flags and
// certificate settings write them.

#include "common/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sockaddr_storage;

namespace quillmere {

  class ip_address {
  public:
    // IPv4 dotted quads and IPv6 texts; a zone ("%eth0") is refused.
    static std::optional<ip_address> parse(std::string_view text);
    static ip_address from_socket_address(const sockaddr_storage &address);

    bool is_v4() const noexcept { return v4_; }
    // An IPv4 address written in IPv6 form ("::ffff:a.b.c.d").
    bool is_v4_in_v6() const noexcept;
    // The plain IPv4 address of a mapped one; others unchanged.
    ip_address unmapped() const noexcept;

    bool is_unspecified() const noexcept;
    bool is_loopback() const noexcept;
    bool is_multicast() const noexcept;
    bool is_link_local_unicast() const noexcept;
    bool is_global_unicast() const noexcept;
    // 10/8, 172.16/12, 192.168/16 and fc00::/7.
    bool is_private() const noexcept;
    bool in_ipv4_prefix(std::uint32_t network, int bits) const noexcept;

    // Dotted quad or the compressed IPv6 form.
    std::string text() const;
    const std::array<std::uint8_t, 16> &bytes() const noexcept { return bytes_; }  // IPv4 in the last four

    friend bool operator==(const ip_address &, const ip_address &) = default;

  private:
    bool v4_ = false;
    std::array<std::uint8_t, 16> bytes_ {};
  };

  // "host:port" or "[v6]:port"; the host may be empty (":8443").
  outcome<std::pair<std::string, std::string>> split_host_port(std::string_view text);
  // The inverse: brackets around a host that holds a colon.
  std::string join_host_port(std::string_view host, std::string_view port);

}  // namespace quillmere
