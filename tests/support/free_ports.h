#pragma once
// A base port whose stream ports are free on this machine right now, so that
// test programs running side by side do not share their sockets.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <random>

namespace test_support {

  inline bool port_free(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) {
      return false;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
  }

  // Video +9, control +10 and audio +11 over UDP, RTSP +21 over TCP.
  inline std::uint16_t free_stream_base_port() {
    std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<int> bases(20000, 60000);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const auto base = static_cast<std::uint16_t>(bases(random));
      bool all_free = port_free(SOCK_STREAM, static_cast<std::uint16_t>(base + 21));
      for (int offset : {9, 10, 11}) {
        all_free = all_free && port_free(SOCK_DGRAM, static_cast<std::uint16_t>(base + offset));
      }
      if (all_free) {
        return base;
      }
    }
    return 47989;
  }

}  // namespace test_support
