/*
 * Plays the supervisor side of a socket pair that keeps message boundaries. Each receive call
 * builds on the one before: raw text, then parsed JSON, then JSON without heartbeats. Both
 * descriptors become -1 once closed, so closing twice does no harm.
 */
#include "supervisor_double.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace test_support {

  supervisor_double::supervisor_double() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    own_end_ = ends[0];
    host_end_ = ends[1];
  }

  supervisor_double::~supervisor_double() {
    close();
    release_host_end();
  }

  // While this process holds a copy of the host's end, the host's exit does not show up as a
  // hangup on own_end_.
  void supervisor_double::release_host_end() {
    if (host_end_ >= 0) {
      ::close(host_end_);
      host_end_ = -1;
    }
  }

  void supervisor_double::close() {
    if (own_end_ >= 0) {
      ::close(own_end_);
      own_end_ = -1;
    }
  }

  std::optional<std::string> supervisor_double::receive_text(std::chrono::milliseconds timeout) {
    pollfd input {own_end_, POLLIN, 0};
    if (::poll(&input, 1, static_cast<int>(timeout.count())) <= 0 || !(input.revents & POLLIN)) {
      return std::nullopt;
    }
    std::vector<char> buffer(65536);
    auto n = ::recv(own_end_, buffer.data(), buffer.size(), 0);
    // Zero means the peer hung up; the caller gets the same empty result as for a timeout.
    if (n <= 0) {
      return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
  }

  std::optional<nlohmann::json> supervisor_double::receive(std::chrono::milliseconds timeout) {
    auto text = receive_text(timeout);
    if (!text) {
      return std::nullopt;
    }
    return nlohmann::json::parse(*text);
  }

  std::optional<nlohmann::json> supervisor_double::receive_event(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The remaining time is recomputed for each message, so a stream of heartbeats cannot extend
      // the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      auto message = receive(left);
      if (!message || message->value("event", "") != "heartbeat") {
        return message;
      }
    }
  }

  bool supervisor_double::send_text(const std::string &text) {
    // MSG_NOSIGNAL turns a lost peer into a false result instead of a SIGPIPE that would end the
    // test.
    return ::send(own_end_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

}  // namespace test_support
