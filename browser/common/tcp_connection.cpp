/*
 * Wraps a non-blocking TCP socket so that reads and writes appear blocking but obey deadlines.
 * Each operation tries the system call first and, when the socket is not ready, waits in short
 * polls, checking the closed mark and the deadline again between them. That lets another thread
 * move a deadline or close the connection during a wait. Deadlines are shared under a mutex, which
 * is not held while polling.
 */
#include "common/tcp_connection.h"

#include "common/address.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmere {

  namespace {
    int poll_timeout_ms(std::optional<tcp_connection::clock::time_point> deadline, int cap_ms) {
      if (!deadline) {
        return cap_ms;
      }
      // Rounding up keeps the last fraction of a millisecond from becoming a zero wait and a busy
      // loop: 0.3 ms left gives 1. With 5000 ms left and a cap of 100 the result is 100.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - tcp_connection::clock::now()).count();
      if (left <= 0) {
        return 0;
      }
      return static_cast<int>(std::min<long long>(left, cap_ms));
    }

    error timeout_error() {
      return error("i/o timeout", error_kind::timed_out);
    }
  }  // namespace

  outcome<std::unique_ptr<tcp_connection>> tcp_connection::dial(const std::string &address, clock::duration timeout, const context_ptr &ctx) {
    auto parts = split_host_port(address);
    if (!parts) {
      return error::wrap("dial tcp " + address, parts.failure());
    }
    auto ip = ip_address::parse(parts->first);
    char *end = nullptr;
    auto port = std::strtoul(parts->second.c_str(), &end, 10);
    // The whole text must be a number: "80x" stops at the x, and 70000 is beyond the port range.
    // No name lookup is done here.
    if (!ip || parts->second.empty() || *end != '\0' || port > 65535) {
      return error("dial tcp " + address + ": invalid address");
    }
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (ip->is_v4()) {
      auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<std::uint16_t>(port));
      // An IPv4 address occupies the last 4 of the 16 address bytes.
      std::memcpy(&v4.sin_addr, ip->bytes().data() + 12, 4);
      length = sizeof(v4);
    }
    else {
      auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<std::uint16_t>(port));
      std::memcpy(&v6.sin6_addr, ip->bytes().data(), 16);
      length = sizeof(v6);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return system_error("dial tcp " + address, errno);
    }
    // Owns the descriptor from here on, so every later return with an error closes it.
    auto connection = std::make_unique<tcp_connection>(fd);
    // A non-blocking connect normally reports EINPROGRESS; the loop below waits for the outcome.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 && errno != EINPROGRESS) {
      return system_error("dial tcp " + address, errno);
    }
    auto deadline = clock::now() + timeout;
    while (true) {
      if (ctx && ctx->done()) {
        return error::wrap("dial tcp " + address, ctx->err());
      }
      pollfd entry {fd, POLLOUT, 0};
      // Waits at most 50 ms at a time, so an ended context is noticed soon.
      int ready = ::poll(&entry, 1, poll_timeout_ms(deadline, 50));
      if (ready < 0 && errno != EINTR) {
        return system_error("dial tcp " + address, errno);
      }
      // Readiness means only that the attempt is over, whether it worked or not; SO_ERROR tells
      // which.
      if (ready > 0) {
        int failure = 0;
        socklen_t size = sizeof(failure);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
        if (failure != 0) {
          return system_error("dial tcp " + address, failure);
        }
        break;
      }
      if (clock::now() >= deadline) {
        return error("dial tcp " + address + ": i/o timeout", error_kind::timed_out);
      }
    }
    // Small writes go out at once instead of being held back to be combined.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return connection;
  }

  // Takes over the descriptor and makes it non-blocking whoever created it; otherwise recv and
  // send could block past a deadline.
  tcp_connection::tcp_connection(int fd): fd_(fd) {
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }

  tcp_connection::~tcp_connection() {
    ::close(fd_);
  }

  // An empty value removes both deadlines. A wait already under way picks up the change after its
  // current poll.
  void tcp_connection::set_deadline(std::optional<clock::time_point> when) {
    std::lock_guard lock(deadline_mutex_);
    read_deadline_ = when;
    write_deadline_ = when;
  }

  void tcp_connection::set_read_deadline(std::optional<clock::time_point> when) {
    std::lock_guard lock(deadline_mutex_);
    read_deadline_ = when;
  }

  void tcp_connection::set_write_deadline(std::optional<clock::time_point> when) {
    std::lock_guard lock(deadline_mutex_);
    write_deadline_ = when;
  }

  outcome<std::size_t> tcp_connection::read_some(std::uint8_t *into, std::size_t size) {
    while (true) {
      if (closed_) {
        return error("use of closed network connection");
      }
      // Tried before the deadline is looked at, so bytes that have already arrived are delivered
      // even when it has passed.
      auto got = ::recv(fd_, into, size, 0);
      if (got >= 0) {
        // For a non-zero size, 0 means the peer has finished sending; it is a value, not a
        // failure.
        if (got == 0) {
          return std::size_t {0};
        }
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return system_error("read tcp", errno);
      }
      std::optional<clock::time_point> deadline;
      {
        std::lock_guard lock(deadline_mutex_);
        deadline = read_deadline_;
      }
      if (deadline && clock::now() >= *deadline) {
        return timeout_error();
      }
      // Short polls notice a deadline moved or a close from another thread.
      pollfd entry {fd_, POLLIN, 0};
      ::poll(&entry, 1, poll_timeout_ms(deadline, 100));
    }
  }

  // May take fewer bytes than given, for example 3 of 10; the caller has to send the rest.
  outcome<std::size_t> tcp_connection::write_some(const std::uint8_t *from, std::size_t size) {
    while (true) {
      if (closed_) {
        return error("use of closed network connection");
      }
      // Without this flag, writing to a connection the peer has closed would raise SIGPIPE, which
      // by default ends the process.
      auto sent = ::send(fd_, from, size, MSG_NOSIGNAL);
      if (sent >= 0) {
        return static_cast<std::size_t>(sent);
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return system_error("write tcp", errno);
      }
      std::optional<clock::time_point> deadline;
      {
        std::lock_guard lock(deadline_mutex_);
        deadline = write_deadline_;
      }
      if (deadline && clock::now() >= *deadline) {
        return timeout_error();
      }
      pollfd entry {fd_, POLLOUT, 0};
      ::poll(&entry, 1, poll_timeout_ms(deadline, 100));
    }
  }

  // Only shuts the socket down, which wakes a thread polling on it. The descriptor stays open
  // until the destructor, so its number cannot be reused under a thread still reading or writing.
  // Repeated calls do nothing.
  void tcp_connection::close() {
    if (!closed_.exchange(true)) {
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

}  // namespace quillmere
