#include "bridge_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway_test {

  namespace {
    bool read_exactly(int fd, std::string &into, std::size_t size) {
      into.resize(size);
      std::size_t have = 0;
      while (have < size) {
        auto got = ::recv(fd, into.data() + have, size - have, 0);
        if (got <= 0) {
          return false;
        }
        have += static_cast<std::size_t>(got);
      }
      return true;
    }

    int bound_listener(std::uint16_t &port) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
      socklen_t length = sizeof(address);
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
      port = ntohs(address.sin_port);
      return fd;
    }
  }  // namespace

  std::string bridge_stub::framed(const std::string &bytes) {
    std::string record(4, '\0');
    auto length = static_cast<std::uint32_t>(bytes.size());
    record[0] = static_cast<char>(length >> 24);
    record[1] = static_cast<char>(length >> 16);
    record[2] = static_cast<char>(length >> 8);
    record[3] = static_cast<char>(length);
    return record + bytes;
  }

  bridge_stub::bridge_stub(script answer): answer_(std::move(answer)) {
    listener_ = bound_listener(port_);
    ::listen(listener_, 64);
    thread_ = std::thread([this] { serve(); });
  }

  bridge_stub::~bridge_stub() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto &worker : workers_) {
      worker.join();
    }
    ::close(listener_);
  }

  std::string bridge_stub::address() const {
    return "127.0.0.1:" + std::to_string(port_);
  }

  std::vector<std::string> bridge_stub::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void bridge_stub::serve() {
    while (!stopping_) {
      pollfd entry {listener_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) {
        continue;
      }
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) {
        continue;
      }
      ++connections_;
      workers_.emplace_back([this, connection] {
        std::string header;
        std::string body;
        if (read_exactly(connection, header, 4)) {
          auto length = static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24 |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16 |
                        static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8 | static_cast<unsigned char>(header[3]);
          if (read_exactly(connection, body, length)) {
            {
              std::lock_guard lock(mutex_);
              requests_.push_back(body);
            }
            if (auto reply = answer_(body)) {
              ::send(connection, reply->data(), reply->size(), MSG_NOSIGNAL);
            }
          }
        }
        ::close(connection);
      });
    }
  }

  std::string closed_address() {
    std::uint16_t port = 0;
    int fd = bound_listener(port);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(port);
  }

}  // namespace gateway_test
