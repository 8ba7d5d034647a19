#pragma once
// A base port whose every host port is free right now and that no other test
// process holds, so that test programs running side by side do not share
// their sockets. The host binds TCP base - 5 (pairing HTTPS), base (pairing
// HTTP), base + 1 (web UI) and base + 21 (RTSP), and UDP base + 9 (video),
// base + 10 (control) and base + 11 (audio). Hosts bind late, some ports only
// when a stream starts: each test process claims its base with an abstract
// socket name it keeps until it ends (the end-to-end helpers claim the same
// names).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

  inline constexpr int host_tcp_offsets[] {-5, 0, 1, 21};
  inline constexpr int host_udp_offsets[] {9, 10, 11};

  // True when a socket of the type binds the port of 0.0.0.0 (and, for TCP,
  // listens on it), as the host's would; nothing stays bound.
  inline bool port_free(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    if (type == SOCK_STREAM) {
      // The host's listeners reuse addresses: a connection still in
      // TIME_WAIT does not keep them off the port.
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (free && type == SOCK_STREAM) {
      free = ::listen(fd, 1) == 0;
    }
    ::close(fd);
    return free;
  }

  inline bool tcp_port_free(std::uint16_t port) {
    return port_free(SOCK_STREAM, port);
  }

  // True when an IPv4 socket listens on the port. Looked up in the kernel's
  // table rather than probed: a probe bind could keep the server off its
  // port, and a probe connection could still wait in its accept queue.
  inline bool tcp_listening(std::uint16_t port) {
    std::ifstream table {"/proc/net/tcp"};
    std::string line;
    std::getline(table, line);  // the column names
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X", port);
    while (std::getline(table, line)) {
      std::istringstream fields {line};
      std::string slot, address, remote, state;
      if (fields >> slot >> address >> remote >> state && address.ends_with(local) && state == "0A") {
        return true;
      }
    }
    return false;
  }

  inline bool host_ports_free(std::uint16_t base) {
    for (int offset : host_tcp_offsets) {
      if (!port_free(SOCK_STREAM, static_cast<std::uint16_t>(base + offset))) {
        return false;
      }
    }
    for (int offset : host_udp_offsets) {
      if (!port_free(SOCK_DGRAM, static_cast<std::uint16_t>(base + offset))) {
        return false;
      }
    }
    return true;
  }

  // A socket that holds the base while it is open, so a parallel test skips
  // this base; -1 when another test holds it.
  inline int claim_base(std::uint16_t base) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto name = "veltrane-test-base-port:" + std::to_string(base);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0) {
      return fd;
    }
    ::close(fd);
    return -1;
  }

  inline std::uint16_t free_base_port() {
    // Bases 10005 .. 32715 in steps of 30, so that two bases never share a
    // port, and below the ephemeral range clients take their ports from.
    constexpr int first = 10005, step = 30, slots = 758;
    const int start = static_cast<int>(std::random_device {}() % slots);
    for (int i = 0; i < slots; ++i) {
      const auto base = static_cast<std::uint16_t>(first + ((start + i) % slots) * step);
      // Claimed before the probe: a probe holds the ports for a moment and
      // would keep the host of the test that holds the base off them.
      const int claim = claim_base(base);
      if (claim < 0) {
        continue;
      }
      if (host_ports_free(base)) {
        return base;  // the claim stays open for the rest of the process
      }
      ::close(claim);
    }
    throw std::runtime_error("no free base port");
  }

  // The first of `length` (at most 30) consecutive ports, free for TCP and
  // UDP right now, inside a base claimed as free_base_port claims it.
  inline int free_port_run(int length) {
    constexpr int first = 10005, step = 30, slots = 758;
    const int start = static_cast<int>(std::random_device {}() % slots);
    for (int i = 0; i < slots && length <= step; ++i) {
      const int base = first + ((start + i) % slots) * step;
      const int claim = claim_base(static_cast<std::uint16_t>(base));
      if (claim < 0) {
        continue;
      }
      bool free = true;
      for (int port = base - 5; port < base - 5 + length && free; ++port) {
        free = port_free(SOCK_STREAM, static_cast<std::uint16_t>(port)) && port_free(SOCK_DGRAM, static_cast<std::uint16_t>(port));
      }
      if (free) {
        return base - 5;  // the claim stays open for the rest of the process
      }
      ::close(claim);
    }
    return 0;
  }

}  // namespace test_support
