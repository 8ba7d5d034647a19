// Holds many HTTP/3 connections to the gateway, as an attacker without an
// account would: it completes handshakes (following any Retry) from each
// source address and then, by mode,
//   idle     sends nothing more and only acknowledges what comes,
//   stalled  opens a request stream whose HEADERS never end,
//   get      asks for "/" and then only acknowledges,
//   pinging  asks for "/" and then sends PINGs of its own every second,
//   busy     asks for "/" again a second after each reply,
// until its standard input closes; then it closes every connection and exits.
// Whenever its counts change it prints them as one JSON line on stdout.
//   h3_hold_connections PORT MODE COUNT SOURCE... [--token=HEX]

#include "common/text.h"
#include "quic/quic_server.h"
#include "support/quic_test_client.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using namespace quillmere;

namespace {
  // Handshakes under way at once from one source: below the gateway's share
  // of handshakes per address, so none is dropped for that.
  constexpr std::size_t dialling_per_source = 16;
  constexpr auto longest_run = std::chrono::seconds(600);
  constexpr std::uint64_t pause = NGTCP2_SECONDS;  // of the pinging and busy modes

  enum class mode { idle, stalled, get, pinging, busy };

  struct counts {
    std::size_t dialled = 0;
    std::size_t established = 0;  // handshake completed, connection still open
    std::size_t retries = 0;
    std::size_t tokens = 0;
    std::string token;  // the last NEW_TOKEN, as hex
    std::map<std::string, std::size_t> refused;  // closed by the server before the handshake completed, by error code
    std::map<std::string, std::size_t> closed;  // closed by the server afterwards, by error code
    std::size_t idled = 0;  // ended by our own idle time-out after the handshake
    std::size_t lost = 0;  // ended by our own time-out before the handshake completed
    std::map<std::string, std::size_t> replies;  // by :status

    nlohmann::json json() const {
      return {{"dialled", dialled}, {"established", established}, {"retries", retries}, {"tokens", tokens}, {"token", token},
              {"refused", refused}, {"closed", closed}, {"idled", idled}, {"lost", lost}, {"replies", replies}};
    }
  };

  class source;

  class held: public gateway_test::quic_test_client::listener {
  public:
    held(source &from, const std::string &token);
    void handshake_completed() override;
    void retry() override;
    void new_token(std::string_view token) override;
    void new_id(const std::string &id) override;
    // Ends this connection's life in the counts; false when it goes on.
    bool after(int result, bool read);
    void ask();
    // When a busy connection asks again.
    std::uint64_t next_request() const;

    std::unique_ptr<gateway_test::quic_test_client> client;
    bool done = false;
    bool replied = false;

  private:
    source &from_;
    bool established_ = false;
    std::uint64_t replied_at_ = 0;
  };

  class source {
  public:
    source(const sockaddr_in &local, const sockaddr_in &remote, mode how, std::size_t count, counts &tally, std::string token):
        remote(remote), how(how), tally(tally), left_(count), token_(std::move(token)) {
      udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      // Room for the answers to every connection's first flights at once.
      int room = 8 << 20;
      ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
      if (udp < 0 || ::bind(udp, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0) {
        throw std::runtime_error("cannot bind the source address");
      }
      socklen_t length = sizeof(this->local);
      ::getsockname(udp, reinterpret_cast<sockaddr *>(&this->local), &length);
    }
    ~source() {
      connections_.clear();
      ::close(udp);
    }

    // New connections while fewer than the share are dialling.
    void dial() {
      while (left_ > 0 && dialling < dialling_per_source) {
        auto connection = std::make_unique<held>(*this, token_);
        if (!connection->client->ok()) {
          throw std::runtime_error("no connection");
        }
        by_id[connection->client->id()] = connection.get();
        connection->client->write();
        connections_.push_back(std::move(connection));
        ++dialling;
        ++tally.dialled;
        --left_;
      }
    }

    void receive() {
      std::array<std::uint8_t, 65536> buffer {};
      for (;;) {
        auto got = ::recv(udp, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          return;
        }
        ngtcp2_version_cid ids {};
        if (ngtcp2_pkt_decode_version_cid(&ids, buffer.data(), static_cast<std::size_t>(got), gateway_test::quic_test_client::id_length) != 0) {
          continue;
        }
        auto found = by_id.find(std::string(reinterpret_cast<const char *>(ids.dcid), ids.dcidlen));
        if (found == by_id.end() || found->second->done) {
          continue;
        }
        auto *connection = found->second;
        if (!connection->after(connection->client->read(buffer.data(), static_cast<std::size_t>(got)), true)) {
          connection->client->write();
        }
      }
    }

    void expire(std::uint64_t now) {
      for (auto &connection : connections_) {
        if (connection->done) {
          continue;
        }
        if (connection->next_request() <= now) {
          connection->ask();
          connection->client->write();
        }
        if (connection->client->expiry() <= now && !connection->after(connection->client->expire(), false)) {
          connection->client->write();
        }
      }
    }

    std::uint64_t next_expiry() const {
      std::uint64_t earliest = UINT64_MAX;
      for (const auto &connection : connections_) {
        if (!connection->done) {
          earliest = std::min({earliest, connection->client->expiry(), connection->next_request()});
        }
      }
      return earliest;
    }

    void close_all() {
      for (auto &connection : connections_) {
        if (!connection->done) {
          connection->client->close();
        }
      }
    }

    int udp = -1;
    sockaddr_in local {};
    sockaddr_in remote;
    mode how;
    counts &tally;
    std::size_t dialling = 0;
    std::unordered_map<std::string, held *> by_id;

  private:
    std::size_t left_;
    std::string token_;
    std::vector<std::unique_ptr<held>> connections_;
  };

  held::held(source &from, const std::string &token): from_(from) {
    client = std::make_unique<gateway_test::quic_test_client>(from.udp, from.local, from.remote, *this, token);
  }

  void held::handshake_completed() {
    established_ = true;
    ++from_.tally.established;
    --from_.dialling;
    switch (from_.how) {
      case mode::idle:
        break;
      case mode::stalled:
        // A HEADERS frame that announces 64 bytes and never brings them.
        client->open_request_stream(std::string("\x01\x40\x40", 3) + "incomplete");
        break;
      case mode::pinging:
        client->keep_alive(std::chrono::seconds(1));
        ask();
        break;
      case mode::get:
      case mode::busy:
        ask();
        break;
    }
  }

  void held::ask() {
    replied = false;
    auto authority = "127.0.0.1:" + std::to_string(ntohs(from_.remote.sin_port));
    client->request({{":method", "GET"}, {":scheme", "https"}, {":authority", authority}, {":path", "/"}});
  }

  std::uint64_t held::next_request() const {
    return from_.how == mode::busy && replied ? replied_at_ + pause : UINT64_MAX;
  }

  void held::retry() {
    ++from_.tally.retries;
  }

  void held::new_token(std::string_view token) {
    ++from_.tally.tokens;
    from_.tally.token = hex_lower(token);
  }

  void held::new_id(const std::string &id) {
    from_.by_id[id] = this;
  }

  bool held::after(int result, bool read) {
    if (!replied && from_.how != mode::idle && from_.how != mode::stalled) {
      if (auto fields = client->reply()) {
        replied = true;
        replied_at_ = quic_server::now();
        for (const auto &[name, value] : *fields) {
          if (name == ":status") {
            ++from_.tally.replies[value];
          }
        }
      }
    }
    if (result == 0) {
      return false;
    }
    done = true;
    auto &tally = from_.tally;
    if (read && result == NGTCP2_ERR_DRAINING) {
      auto closed = client->peer_close();
      auto code = std::string(closed.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "app:" : "") + std::to_string(closed.error_code);
      ++(established_ ? tally.closed : tally.refused)[code];
    }
    else if (established_) {
      ++tally.idled;
    }
    else {
      ++tally.lost;
    }
    if (established_) {
      --tally.established;
    }
    else {
      --from_.dialling;
    }
    client.reset();  // what a closed connection held goes at once
    return true;
  }
}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::cerr << "usage: h3_hold_connections PORT MODE COUNT SOURCE... [--token=HEX]\n";
    return 2;
  }
  sockaddr_in remote {};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[1])));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  std::map<std::string, mode> modes {
    {"idle", mode::idle}, {"stalled", mode::stalled}, {"get", mode::get}, {"pinging", mode::pinging}, {"busy", mode::busy}};
  if (!modes.count(argv[2])) {
    std::cerr << "h3_hold_connections: unknown mode\n";
    return 2;
  }
  auto how = modes[argv[2]];
  auto count = static_cast<std::size_t>(std::stoul(argv[3]));
  std::string token;
  std::vector<sockaddr_in> locals;
  for (int i = 4; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument.rfind("--token=", 0) == 0) {
      auto decoded = hex_decode(argument.substr(8));
      if (!decoded) {
        std::cerr << "h3_hold_connections: the token is not hex\n";
        return 2;
      }
      token = *decoded;
      continue;
    }
    sockaddr_in local {};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, argument.c_str(), &local.sin_addr) != 1) {
      std::cerr << "h3_hold_connections: not an IPv4 address: " << argument << "\n";
      return 2;
    }
    locals.push_back(local);
  }

  counts tally;
  std::vector<std::unique_ptr<source>> sources;
  for (const auto &local : locals) {
    sources.push_back(std::make_unique<source>(local, remote, how, count, tally, token));
  }
  std::string reported;
  const auto end = std::chrono::steady_clock::now() + longest_run;
  while (std::chrono::steady_clock::now() < end) {
    for (auto &from : sources) {
      from->dial();
    }
    auto report = tally.json().dump();
    if (report != reported) {
      std::cout << report << std::endl;
      reported = report;
    }
    std::vector<pollfd> entries {{STDIN_FILENO, POLLIN, 0}};
    std::uint64_t earliest = UINT64_MAX;
    for (auto &from : sources) {
      entries.push_back({from->udp, POLLIN, 0});
      earliest = std::min(earliest, from->next_expiry());
    }
    auto now = quic_server::now();
    auto wait_ms = earliest <= now ? 0 : std::min<std::uint64_t>((earliest - now) / NGTCP2_MILLISECONDS + 1, 50);
    ::poll(entries.data(), entries.size(), static_cast<int>(wait_ms));
    if (entries[0].revents & (POLLIN | POLLHUP)) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) {
        break;
      }
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (entries[i + 1].revents & POLLIN) {
        sources[i]->receive();
      }
    }
    now = quic_server::now();
    for (auto &from : sources) {
      from->expire(now);
    }
  }
  for (auto &from : sources) {
    from->close_all();
  }
  std::cout << tally.json().dump() << std::endl;
  return 0;
}
