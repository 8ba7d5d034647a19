#include "free_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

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
    // Bases 20005 .. 59985 in steps of 30, so that neighbouring candidates
    // never share a port; below the usual ephemeral range start (32768) first.
    constexpr int first = 20005, step = 30, slots = 1333;
    int start = static_cast<int>(::getpid()) % slots;
    for (int i = 0; i < slots; ++i) {
      auto base = static_cast<std::uint16_t>(first + ((start + i) % slots) * step);
      if (tcp_port_free(base - 5) && tcp_port_free(base) && tcp_port_free(base + 1) && tcp_port_free(base + 21)) {
        return base;
      }
    }
    throw std::runtime_error("no free base port");
  }

}  // namespace test_support
