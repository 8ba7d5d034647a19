#include "platform/linux/interface_mac.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace platf {

  namespace {

    constexpr const char *no_mac_address = "00:00:00:00:00:00";

    struct ifaddrs_release {
      void operator()(ifaddrs *list) const { freeifaddrs(list); }
    };

    boost::asio::ip::address plain(const boost::asio::ip::address &address) {
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
      }
      return address;
    }

    std::optional<boost::asio::ip::address> address_of(const sockaddr *socket_address) {
      if (socket_address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(socket_address);
        return boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
      }
      if (socket_address->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(socket_address);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
        return boost::asio::ip::address_v6(bytes);
      }
      return std::nullopt;
    }

    // Compares without the scope id: the local endpoint of a link-local
    // connection carries one, the interface list may not.
    bool same_address(const boost::asio::ip::address &a, const boost::asio::ip::address &b) {
      if (a.is_v6() && b.is_v6()) {
        return a.to_v6().to_bytes() == b.to_v6().to_bytes();
      }
      return a == b;
    }

    std::string mac_text(const sockaddr_ll &link) {
      if (link.sll_halen != 6) {
        return no_mac_address;
      }
      static constexpr char digits[] = "0123456789abcdef";
      std::string text;
      for (int i = 0; i < 6; ++i) {
        if (i) {
          text += ':';
        }
        text += digits[link.sll_addr[i] >> 4];
        text += digits[link.sll_addr[i] & 0x0F];
      }
      return text;
    }

  }  // namespace

  std::string interface_mac_address(const boost::asio::ip::address &address) {
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
      return no_mac_address;
    }
    std::unique_ptr<ifaddrs, ifaddrs_release> list {raw};
    const auto wanted = plain(address);

    const char *interface_name = nullptr;
    for (auto *entry = raw; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr) {
        continue;
      }
      if (auto held = address_of(entry->ifa_addr); held && same_address(*held, wanted)) {
        interface_name = entry->ifa_name;
        break;
      }
    }
    if (!interface_name) {
      return no_mac_address;
    }
    for (auto *entry = raw; entry; entry = entry->ifa_next) {
      if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET && std::strcmp(entry->ifa_name, interface_name) == 0) {
        return mac_text(*reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr));
      }
    }
    return no_mac_address;
  }

}  // namespace platf
