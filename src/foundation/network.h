#pragma once
// Address classes, address texts, the bind any-address and the port layout
// around the configured base port.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace net {

  // Ordered: callers compare classes as "at most".
  enum class net_type : int {
    PC = 0,   // the host itself
    LAN = 1,  // private and link-local ranges
    WAN = 2,  // everything else
  };

  enum class address_family_kind : int {
    IPV4 = 0,  // IPv4 only
    BOTH = 1,  // dual stack
  };

  // Exactly "wan" or "lan"; any other text is PC.
  net_type net_type_from_text(std::string_view text);
  std::string_view net_type_text(net_type type);

  // Exactly "ipv4" is IPv4 only; any other text is dual stack.
  address_family_kind address_family_from_text(std::string_view text);
  std::string_view any_address_text(address_family_kind family);

  boost::asio::ip::address unwrap_v4_mapped(const boost::asio::ip::address &address);

  // Throws boost::system::system_error for a text that is no IPv4 or IPv6 address.
  net_type classify_address(std::string_view text);

  // The lan_encryption_mode setting for PC and LAN peers, wan_encryption_mode otherwise.
  int encryption_mode_for_address(const boost::asio::ip::address &address);

  std::string address_to_text(const boost::asio::ip::address &address);
  // As address_to_text, with IPv6 in square brackets.
  std::string address_for_url(const boost::asio::ip::address &address);

  // mDNS instance name from the host name: at most 63 characters of letters,
  // digits and "-", spaces turned into "-", cut at the first other character.
  std::string sanitize_service_name(std::string_view host_name);

  // Base port plus offset, modulo 65536; a result below 1024 is logged, not refused.
  std::uint16_t offset_port(int offset);

}  // namespace net
