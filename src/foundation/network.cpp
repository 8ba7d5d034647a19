#include "foundation/network.h"
#include "foundation/logging.h"
#include "foundation/config.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <array>
#include <vector>

namespace net {

  namespace ip = boost::asio::ip;

  namespace {

    template <class Network>
    std::vector<Network> parse_networks(std::initializer_list<const char *> texts) {
      std::vector<Network> networks;
      for (const char *text : texts) {
        if constexpr (std::is_same_v<Network, ip::network_v4>) {
          networks.push_back(ip::make_network_v4(text));
        } else {
          networks.push_back(ip::make_network_v6(text));
        }
      }
      return networks;
    }

    const std::vector<ip::network_v4> pc_ranges_v4 = parse_networks<ip::network_v4>({"127.0.0.0/8"});
    const std::vector<ip::network_v4> lan_ranges_v4 = parse_networks<ip::network_v4>(
      {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16"});
    const std::vector<ip::network_v6> pc_ranges_v6 = parse_networks<ip::network_v6>({"::1/128"});
    const std::vector<ip::network_v6> lan_ranges_v6 = parse_networks<ip::network_v6>({"fc00::/7", "fe80::/64"});

    // The network and broadcast addresses of a v4 range are not members of it.
    bool contains(const ip::network_v4 &network, const ip::address_v4 &address) {
      if (network.prefix_length() == 32) {
        return network.address() == address;
      }
      const std::uint32_t mask = network.netmask().to_uint();
      const std::uint32_t value = address.to_uint();
      const std::uint32_t first = network.network().to_uint();
      const std::uint32_t last = first | ~mask;
      return (value & mask) == first && value != first && value != last;
    }

    bool contains(const ip::network_v6 &network, const ip::address_v6 &address) {
      const auto prefix = network.network().to_bytes();
      const auto bytes = address.to_bytes();
      int bits = network.prefix_length();
      for (std::size_t i = 0; i < bytes.size() && bits > 0; ++i, bits -= 8) {
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((bytes[i] & mask) != (prefix[i] & mask)) {
          return false;
        }
      }
      return true;
    }

    template <class Network, class Address>
    net_type classify_in(const std::vector<Network> &pc, const std::vector<Network> &lan, const Address &address) {
      for (const auto &network : pc) {
        if (contains(network, address)) {
          return net_type::PC;
        }
      }
      for (const auto &network : lan) {
        if (contains(network, address)) {
          return net_type::LAN;
        }
      }
      return net_type::WAN;
    }

    net_type classify(const ip::address &given) {
      const auto address = unwrap_v4_mapped(given);
      if (address.is_v6()) {
        return classify_in(pc_ranges_v6, lan_ranges_v6, address.to_v6());
      }
      return classify_in(pc_ranges_v4, lan_ranges_v4, address.to_v4());
    }

    bool is_service_name_character(char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    }

  }  // namespace

  net_type net_type_from_text(std::string_view text) {
    if (text == "wan") {
      return net_type::WAN;
    }
    if (text == "lan") {
      return net_type::LAN;
    }
    return net_type::PC;
  }

  std::string_view net_type_text(net_type type) {
    switch (type) {
      case net_type::PC:
        return "pc";
      case net_type::LAN:
        return "lan";
      default:
        return "wan";
    }
  }

  address_family_kind address_family_from_text(std::string_view text) {
    return text == "ipv4" ? address_family_kind::IPV4 : address_family_kind::BOTH;
  }

  std::string_view any_address_text(address_family_kind family) {
    return family == address_family_kind::IPV4 ? "0.0.0.0" : "::";
  }

  ip::address unwrap_v4_mapped(const ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
  }

  net_type classify_address(std::string_view text) {
    return classify(ip::make_address(std::string(text)));
  }

  int encryption_mode_for_address(const ip::address &address) {
    return classify(address) <= net_type::LAN ? config::stream.lan_encryption_mode : config::stream.wan_encryption_mode;
  }

  std::string address_to_text(const ip::address &address) {
    return unwrap_v4_mapped(address).to_string();
  }

  std::string address_for_url(const ip::address &address) {
    const auto unwrapped = unwrap_v4_mapped(address);
    return unwrapped.is_v6() ? "[" + unwrapped.to_string() + "]" : unwrapped.to_string();
  }

  std::string sanitize_service_name(std::string_view host_name) {
    static constexpr std::string_view fallback = "Veltrane";
    std::string name(host_name.substr(0, 63));
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == ' ') {
        name[i] = '-';
      } else if (!is_service_name_character(name[i])) {
        name.resize(i);
        break;
      }
    }
    return name.empty() ? std::string(fallback) : name;
  }

  std::uint16_t offset_port(int offset) {
    const auto port = static_cast<std::uint16_t>(static_cast<unsigned>(config::host.port + offset) & 0xFFFFu);
    if (port < 1024) {
      BOOST_LOG(warning_log) << "Port out of range: " << port;
    }
    return port;
  }

}  // namespace net
