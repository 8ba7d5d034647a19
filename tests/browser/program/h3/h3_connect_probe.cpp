// An HTTP/3 client of one request for the gateway's tests: it dials the
// gateway over QUIC (trusting whatever certificate it shows: the tests made
// it), sends its SETTINGS and one request, and prints the reply's header
// section as one JSON object on stdout. A WebTransport upgrade is a CONNECT
// with the :protocol "webtransport"; browsers do not show its reply's
// headers, so this client does.
//   h3_connect_probe PORT METHOD PATH [PROTOCOL [ORIGIN]]

#include "quic/quic_server.h"
#include "support/quic_test_client.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
#include <string>

using namespace quillmere;

namespace {
  struct events: gateway_test::quic_test_client::listener {
    bool handshake_done = false;
    void handshake_completed() override { handshake_done = true; }
  };

  int fail(const std::string &why) {
    std::cerr << "h3_connect_probe: " << why << "\n";
    return 1;
  }
}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    return fail("usage: PORT METHOD PATH [PROTOCOL [ORIGIN]]");
  }
  const std::string port = argv[1];
  const std::string authority = "127.0.0.1:" + port;
  h3::field_list request {{":method", argv[2]}, {":scheme", "https"}, {":authority", authority}, {":path", argv[3]}};
  if (argc > 4 && *argv[4]) {
    request.insert(request.begin() + 1, {":protocol", argv[4]});
  }
  if (argc > 5) {
    request.emplace_back("origin", argv[5]);
  }

  sockaddr_in remote {};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp < 0 || ::connect(udp, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
    return fail("cannot dial");
  }
  struct socket_closer {
    int udp;
    ~socket_closer() { ::close(udp); }
  } closing {udp};
  sockaddr_in local {};
  socklen_t local_length = sizeof(local);
  ::getsockname(udp, reinterpret_cast<sockaddr *>(&local), &local_length);

  events heard;
  gateway_test::quic_test_client client(udp, local, remote, heard);
  if (!client.ok()) {
    return fail("no connection");
  }

  std::array<std::uint8_t, 65536> buffer {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool requested = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (heard.handshake_done && !requested) {
      if (!client.request(request, false)) {
        return fail("no request");
      }
      requested = true;
    }
    if (auto fields = requested ? client.reply() : std::nullopt) {
      nlohmann::json reply = nlohmann::json::object();
      for (const auto &[name, value] : *fields) {
        reply[name] = value;
      }
      std::cout << reply.dump() << std::endl;
      return 0;
    }
    client.write();
    auto now = quic_server::now();
    auto expiry = client.expiry();
    auto wait_ms = expiry <= now ? 0 : std::min<std::uint64_t>((expiry - now) / NGTCP2_MILLISECONDS + 1, 50);
    pollfd entry {udp, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait_ms)) > 0) {
      auto got = ::recv(udp, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        if (int read = client.read(buffer.data(), static_cast<std::size_t>(got)); read != 0) {
          auto closed = client.peer_close();
          return fail(std::string("connection failed: ") + ngtcp2_strerror(read) + ", peer's code " + std::to_string(closed.error_code) + " " +
                      std::string(reinterpret_cast<const char *>(closed.reason), closed.reasonlen));
        }
      }
    }
    if (client.expire() != 0) {
      return fail("connection expired");
    }
  }
  return fail("no reply within 30 s");
}
