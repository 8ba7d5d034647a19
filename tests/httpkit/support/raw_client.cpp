#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace test_support {

  raw_client::raw_client(std::uint16_t port, std::chrono::milliseconds wait_limit): wait_limit_(wait_limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      throw std::runtime_error("socket failed");
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }

  raw_client::~raw_client() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  void raw_client::send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) {
          continue;
        }
        return;  // the server may already have closed; the test checks what it got
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  void raw_client::shut_down_sending() {
    ::shutdown(fd_, SHUT_WR);
  }

  raw_client::fill_result raw_client::fill(std::chrono::milliseconds wait) {
    pollfd entry {fd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      return fill_result::timed_out;
    }
    char chunk[16384];
    auto got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) {
      return fill_result::closed;  // orderly close or reset
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return fill_result::data;
  }

  http_reply parse_reply_head(const std::string &head) {
    http_reply reply;
    reply.head = head;
    auto line_end = head.find("\r\n");
    reply.status_line = head.substr(0, line_end);
    auto position = line_end == std::string::npos ? head.size() : line_end + 2;
    while (position < head.size()) {
      auto end = head.find("\r\n", position);
      if (end == std::string::npos || end == position) {
        break;
      }
      auto line = head.substr(position, end - position);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value_start = line.find_first_not_of(' ', colon + 1);
        reply.headers.emplace(line.substr(0, colon), value_start == std::string::npos ? "" : line.substr(value_start));
      }
      position = end + 2;
    }
    return reply;
  }

  std::optional<http_reply> raw_client::read_reply() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (fill(wait_limit_) != fill_result::data) {
        return std::nullopt;
      }
    }
    auto reply = parse_reply_head(buffer_.substr(0, head_end + 4));
    buffer_.erase(0, head_end + 4);

    auto length = reply.headers.find("Content-Length");
    if (length == reply.headers.end()) {
      reply.body = read_until_closed();
      return reply;
    }
    auto wanted = std::strtoull(length->second.c_str(), nullptr, 10);
    while (buffer_.size() < wanted) {
      if (fill(wait_limit_) != fill_result::data) {
        return std::nullopt;
      }
    }
    reply.body = buffer_.substr(0, wanted);
    buffer_.erase(0, wanted);
    return reply;
  }

  std::string raw_client::read_until_closed() {
    while (true) {
      auto result = fill(wait_limit_);
      if (result == fill_result::closed) {
        break;
      }
      if (result == fill_result::timed_out) {
        throw std::runtime_error("peer did not close the connection");
      }
    }
    std::string all;
    all.swap(buffer_);
    return all;
  }

  bool raw_client::closes_within(std::chrono::milliseconds wait) {
    auto before = buffer_.size();
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      auto result = fill(left);
      if (result == fill_result::closed) {
        return buffer_.size() == before;
      }
      if (result == fill_result::timed_out) {
        return false;
      }
    }
  }

  bool raw_client::stays_open_for(std::chrono::milliseconds wait) {
    auto before = buffer_.size();
    return fill(wait) == fill_result::timed_out && buffer_.size() == before;
  }

}  // namespace test_support
