#include "platform/traffic_class.h"

#include "foundation/logging.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace platf {

  namespace {

    std::atomic<int> live {0};

    bool v4_mapped(const boost::asio::ip::address_v6 &address) {
      const auto bytes = address.to_bytes();
      for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) {
          return false;
        }
      }
      return bytes[10] == 0xFF && bytes[11] == 0xFF;
    }

    struct dscp_t {
      traffic_type type;
      int value;  // DSCP shifted into the class byte
    };

    constexpr dscp_t dscp_values[] = {
      {traffic_type::audio, 48 << 2},
      {traffic_type::video, 40 << 2},
    };

    int set(int socket, int level, int option, int value) {
      return setsockopt(socket, level, option, &value, sizeof(value));
    }

    // Device and inode name a socket for its whole life, whatever number it has.
    std::optional<std::pair<dev_t, ino_t>> identity_of(int socket) {
      struct stat status {};
      if (socket < 0 || fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return std::nullopt;
      }
      return std::pair {status.st_dev, status.st_ino};
    }

  }  // namespace

  qos_t::qos_t(int socket, std::vector<restore_entry> entries): socket_(socket), entries_(std::move(entries)) {
    identity_ = identity_of(socket_);
    ++live;
  }

  qos_t::~qos_t() {
    if (--live != 0 || entries_.empty()) {
      return;
    }
    // The descriptor may have been closed, and its number taken by another
    // socket, since the marks were set: restore only the socket they were set on.
    const auto now = identity_of(socket_);
    if (!identity_ || now != identity_) {
      BOOST_LOG(debug_log) << "Traffic class not restored: socket " << socket_ << " is no longer the marked one";
      return;
    }
    for (const auto &e : entries_) {
      if (set(socket_, e.level, e.option, e.value) < 0) {
        BOOST_LOG(warning_log) << "Failed to reset option: " << errno;
      }
    }
  }

  int qos_t::live_guards() {
    return live.load();
  }

  std::unique_ptr<deinit_t> apply_socket_traffic_class(int socket, const boost::asio::ip::address &peer,
                                                       traffic_type type, bool tagging) {
    std::vector<qos_t::restore_entry> entries;
    if (tagging) {
      // IPv4 peers, also when they reach a dual-stack socket, are marked through IP_TOS.
      const bool ipv6 = peer.is_v6() && !v4_mapped(peer.to_v6());
      const int level = ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
      const int option = ipv6 ? IPV6_TCLASS : IP_TOS;
      // IPV6_TCLASS -1 is the kernel default; IP_TOS has no such value (-1
      // would mark everything 0xFF), its default is 0.
      const int restore = ipv6 ? -1 : 0;
      const dscp_t *dscp = nullptr;
      for (const auto &d : dscp_values) {
        if (d.type == type) {
          dscp = &d;
        }
      }
      if (dscp == nullptr) {
        BOOST_LOG(error_log) << "Unknown traffic type: " << static_cast<int>(type);
      } else if (set(socket, level, option, dscp->value) < 0) {
        BOOST_LOG(error_log) << "Failed to set TOS/TCLASS: " << errno;
      } else {
        entries.push_back({level, option, restore});
      }
    }
    if (set(socket, SOL_SOCKET, SO_PRIORITY, type == traffic_type::audio ? 6 : 5) < 0) {
      BOOST_LOG(error_log) << "Failed to set SO_PRIORITY: " << errno;
    } else {
      entries.push_back({SOL_SOCKET, SO_PRIORITY, 0});
    }
    return std::make_unique<qos_t>(socket, std::move(entries));
  }

  std::string address_to_string(const sockaddr *address) {
    if (address->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof(text));
      return text;
    }
    if (address->sa_family == AF_INET6) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof(text));
      return text;
    }
    return {};
  }

  std::pair<std::uint16_t, std::string> endpoint_from_sockaddr(const sockaddr *address) {
    if (address->sa_family == AF_INET) {
      return {reinterpret_cast<const sockaddr_in *>(address)->sin_port, address_to_string(address)};
    }
    if (address->sa_family == AF_INET6) {
      return {reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port, address_to_string(address)};
    }
    return {0, {}};
  }

}  // namespace platf
