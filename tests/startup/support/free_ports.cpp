#include "free_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace test_support {

  namespace {
    // Bound for the rest of the process, so a parallel test skips this base.
    bool claim_base(std::uint16_t base) {
      int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      auto name = "veltrane-test-base-port:" + std::to_string(base);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
        return true;
      }
      if (fd >= 0) {
        ::close(fd);
      }
      return false;
    }
  }  // namespace

  bool tcp_port_free(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
  }

  std::uint16_t free_base_port() {
    // Bases 10005 .. 32715 in steps of 30, so that two bases never share a
    // port, and below the ephemeral range clients take their ports from.
    constexpr int first = 10005, step = 30, slots = 758;
    int start = static_cast<int>(std::random_device {}() % slots);
    for (int i = 0; i < slots; ++i) {
      auto base = static_cast<std::uint16_t>(first + ((start + i) % slots) * step);
      if (!tcp_port_free(base - 5) || !tcp_port_free(base) || !tcp_port_free(base + 1) || !tcp_port_free(base + 21)) {
        continue;
      }
      if (claim_base(base)) {
        return base;
      }
    }
    throw std::runtime_error("no free base port");
  }

}  // namespace test_support
