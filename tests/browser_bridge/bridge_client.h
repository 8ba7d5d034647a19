/*
 * Plays a client of the bridge over loopback TCP with plain blocking calls. Every record is a
 * four-byte big-endian length and a body; receive_record_body cuts incoming ones out of the
 * stream, and receive_json or receive_media then interprets them. Nothing marks which of the two
 * comes next, so the caller has to know. Bytes already taken when a wait runs out are lost, so the
 * connection cannot be read in step afterwards. Silence or a closed peer gives nullopt, while
 * malformed content throws.
 */
#pragma once
// The gateway's side of the bridge as the tests play it, written from the
// record formats: one connection per exchange, and after "attach" the
// session channel with its media records.

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bridge_test {

  using namespace std::chrono_literals;

  struct media_record {
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
    std::uint32_t id = 0;
    std::uint64_t time = 0;
    std::vector<std::uint8_t> payload;

    // Meant for records whose payload is JSON; parse throws on anything else.
    nlohmann::json control() const { return nlohmann::json::parse(payload.begin(), payload.end()); }
  };

  class bridge_connection {
  public:
    explicit bridge_connection(std::uint16_t port) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("connect to the bridge failed");
      }
    }
    ~bridge_connection() { ::close(fd_); }
    // The object owns the descriptor, and a copy would close it a second time.
    bridge_connection(const bridge_connection &) = delete;
    bridge_connection &operator=(const bridge_connection &) = delete;

    void send_bytes(const std::string &bytes) const {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          throw std::runtime_error("send to the bridge failed");
        }
        sent += static_cast<std::size_t>(n);
      }
    }

    void send(const nlohmann::json &value) const {
      const auto body = value.dump();
      const auto n = static_cast<std::uint32_t>(body.size());
      send_bytes(std::string {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} + body);
    }

    // Exactly `count` bytes, or nothing once the host closed or the wait ran out.
    std::optional<std::vector<std::uint8_t>> receive(std::size_t count, std::chrono::milliseconds wait = 20s) const {
      std::vector<std::uint8_t> data(count);
      std::size_t got = 0;
      // One deadline covers all the reads, so a peer that trickles bytes cannot stretch the wait.
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (got < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable {fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
          return std::nullopt;
        }
        const ssize_t n = ::recv(fd_, data.data() + got, count - got, 0);
        if (n <= 0) {
          return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
      }
      return data;
    }

    std::optional<std::vector<std::uint8_t>> receive_record_body(std::chrono::milliseconds wait = 20s) const {
      auto prefix = receive(4, wait);
      if (!prefix) {
        return std::nullopt;
      }
      const std::uint32_t length = std::uint32_t {(*prefix)[0]} << 24 | std::uint32_t {(*prefix)[1]} << 16 |
                                   std::uint32_t {(*prefix)[2]} << 8 | (*prefix)[3];
      // The body gets the full wait again, so a record can take up to twice `wait`. A length of 0
      // returns an empty vector, not nullopt.
      return receive(length, wait);
    }

    std::optional<nlohmann::json> receive_json(std::chrono::milliseconds wait = 20s) const {
      auto body = receive_record_body(wait);
      if (!body) {
        return std::nullopt;
      }
      return nlohmann::json::parse(body->begin(), body->end());
    }

    // One media record, checked as the gateway checks it.
    std::optional<media_record> receive_media(std::chrono::milliseconds wait = 20s) const {
      auto body = receive_record_body(wait);
      if (!body) {
        return std::nullopt;
      }
      const auto &b = *body;
      // Reads a big-endian number of `size` bytes at offset `at`; the bytes 0, 0, 0, 2 give 2.
      auto be = [&b](std::size_t at, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
          value = value << 8 | b[at + i];
        }
        return value;
      };
      // The size test comes first because the others index into the 24-byte header. Bytes 20 to 23
      // hold the payload length, which must account for the rest exactly: 2 payload bytes need a
      // body of 26.
      if (b.size() < 24 || b[0] != 'Q' || b[1] != 'L' || b[2] != 1 || b[3] < 1 || b[3] > 3 || be(20, 4) + 24 != b.size()) {
        throw std::runtime_error("malformed media record");
      }
      return media_record {b[3], b[4], static_cast<std::uint32_t>(be(8, 4)), be(12, 8), {b.begin() + 24, b.end()}};
    }

    // True once the host has closed its end (nothing more to read).
    bool closed_by_host(std::chrono::milliseconds wait = 20s) const {
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable {fd_, POLLIN, 0};
        if (::poll(&readable, 1, 50) > 0) {
          char byte;
          // Takes and discards whatever is still queued, since the end of the stream shows only
          // after it. No record can be read from this connection afterwards.
          const ssize_t n = ::recv(fd_, &byte, 1, 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            return true;
          }
        }
      }
      return false;
    }

    // Nothing has arrived and the host has not closed.
    bool silent_and_open() const {
      char byte;
      // MSG_PEEK leaves a waiting byte in place, so a later receive still finds its record whole.
      // A return of 0 means the host closed, which also makes the answer false.
      const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
  };

  // One exchange: the request, then the reply (nothing when the host closed).
  inline std::optional<nlohmann::json> exchange(std::uint16_t port, const nlohmann::json &request) {
    // The connection lives only for this call and is closed on return, so it cannot serve an
    // exchange that goes on to a session channel.
    bridge_connection connection {port};
    connection.send(request);
    return connection.receive_json();
  }

}  // namespace bridge_test
