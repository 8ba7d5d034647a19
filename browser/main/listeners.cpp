/*
 * Opens the sockets the gateway serves on and provides the signals by which its threads report.
 * listenPair resolves the address, binds TCP, reads back the port and binds UDP to the same one;
 * the caller then owns both descriptors. ready_signal records a one-time event and failure_channel
 * queues errors, each under its own mutex. waitBrowserListeners polls two signals and the channel
 * until start-up succeeds, fails or is stopped.
 */
#include "main/listeners.h"

#include "common/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace quillmere {

  namespace {
    struct resolved {
      sockaddr_storage address {};
      socklen_t length = 0;
    };

    // Uses the first address getaddrinfo returns. The stream hint merely selects the entry; the
    // same address later serves for UDP.
    outcome<resolved> resolve_listen_address(const std::string &text) {
      auto parts = split_host_port(text);
      if (!parts) {
        return error::wrap("listen tcp " + text, parts.failure());
      }
      const auto &[host, port] = *parts;
      addrinfo hints {};
      hints.ai_flags = AI_PASSIVE;
      // An empty host, as in ":8443", gives the unspecified IPv6 address through AI_PASSIVE, which
      // with IPV6_V6ONLY off covers IPv4 too.
      hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo *found = nullptr;
      // An empty port becomes 0, which lets the system choose one.
      int failure = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &found);
      if (failure != 0) {
        return error("listen tcp " + text + ": " + ::gai_strerror(failure));
      }
      resolved result;
      std::memcpy(&result.address, found->ai_addr, found->ai_addrlen);
      result.length = found->ai_addrlen;
      ::freeaddrinfo(found);
      return result;
    }

    outcome<int> bind_socket(const resolved &where, int type, const std::string &text) {
      const char *kind = type == SOCK_STREAM ? "listen tcp " : "listen udp ";
      int fd = ::socket(where.address.ss_family, type | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        return system_error(kind + text, errno);
      }
      int on = 1;
      int off = 0;
      // For TCP this allows a bind while old connections on the port are in TIME_WAIT. It is left
      // off for UDP, where on Linux it could let two sockets share the port.
      if (type == SOCK_STREAM) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      }
      if (where.address.ss_family == AF_INET6) {
        // The unspecified IPv6 address serves IPv4 peers as well.
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      }
      if (::bind(fd, reinterpret_cast<const sockaddr *>(&where.address), where.length) != 0 ||
          (type == SOCK_STREAM && ::listen(fd, 4096) != 0)) {
        // Saved before close, which may overwrite errno.
        auto failure = errno;
        ::close(fd);
        return system_error(kind + text, failure);
      }
      return fd;
    }
  }  // namespace

  // With port 0, TCP might get 50123 and UDP then tries 50123; if that is taken, both are given up
  // and the next round gets a new TCP port.
  outcome<listener_pair> listenPair(const std::string &address) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      auto where = resolve_listen_address(address);
      if (!where) {
        return where.failure();
      }
      error failure;
      auto tcp = bind_socket(*where, SOCK_STREAM, address);
      if (tcp) {
        // UDP takes the port the TCP listener got, also when the port was 0.
        auto bound = *where;
        socklen_t length = sizeof(bound.address);
        ::getsockname(*tcp, reinterpret_cast<sockaddr *>(&bound.address), &length);
        bound.length = length;
        auto udp = bind_socket(bound, SOCK_DGRAM, address);
        if (udp) {
          return listener_pair {*tcp, *udp};
        }
        ::close(*tcp);
        failure = udp.failure();
      }
      else {
        failure = tcp.failure();
      }
      // Checked after an attempt, so at least one is made however slow the resolving was.
      if (!failure.is(error_kind::address_in_use) || std::chrono::steady_clock::now() >= deadline) {
        return failure;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  outcome<int> listen_tcp(const std::string &address) {
    auto where = resolve_listen_address(address);
    if (!where) {
      return where.failure();
    }
    return bind_socket(*where, SOCK_STREAM, address);
  }

  // Empty when the socket's name cannot be read. After a bind to port 0 this shows the port
  // actually given.
  std::string local_address(int fd) {
    sockaddr_storage bound {};
    socklen_t length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
      return {};
    }
    auto ip = ip_address::from_socket_address(bound);
    auto port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in &>(bound).sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6 &>(bound).sin6_port);
    return join_host_port(ip.text(), std::to_string(port));
  }

  void ready_signal::close() {
    {
      // Set under the lock so that a waiter cannot miss the change between testing closed_ and
      // going to sleep.
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  bool ready_signal::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  bool ready_signal::wait_for(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a signal closed before the wait began, which
    // returns true at once.
    return changed_.wait_for(lock, limit, [this] { return closed_; });
  }

  void failure_channel::put(error failure) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(failure));
    }
    changed_.notify_all();
  }

  // Takes the oldest error without waiting; empty when there is none.
  std::optional<error> failure_channel::try_take() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) {
      return std::nullopt;
    }
    auto first = pending_.front();
    pending_.pop_front();
    return first;
  }

  // An error already queued is returned even if the context has ended. Empty can also mean that
  // the limit passed, so the caller must check the context to tell the two apart.
  std::optional<error> failure_channel::wait(const context_ptr &ctx, std::chrono::steady_clock::duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (pending_.empty() && !ctx->done() && std::chrono::steady_clock::now() < until) {
      // Short waits notice the context's end, which does not signal this channel.
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (pending_.empty()) {
      return std::nullopt;
    }
    auto first = pending_.front();
    pending_.pop_front();
    return first;
  }

  // A queued failure is looked at before the context, so the cause of a failed start wins over a
  // stop.
  error waitBrowserListeners(const context_ptr &ctx, const ready_signal &tcp_ready, const ready_signal &udp_ready, failure_channel &failures) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(tcp_ready.closed() && udp_ready.closed())) {
      if (auto failure = failures.try_take()) {
        return *failure;
      }
      if (ctx->done()) {
        return ctx->err();
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return error("browser listeners did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both serve by now, but a stop may have come in the meantime; err() passes that on.
    return ctx->err();
  }

}  // namespace quillmere
