// Arbitrary bytes into the request parser, and over loopback into a running
// server's head reader, body reader and router.
#include "httpkit/detail/body_framing.h"
#include "httpkit/detail/keep_alive.h"
#include "httpkit/request_head.h"
#include "httpkit/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

  using http_server = httpkit::Server<httpkit::tcp_socket>;

  void parse_as_text(const std::string &bytes) {
    std::istringstream stream(bytes);
    std::string method, path, query, version;
    httpkit::header_map headers;
    if (httpkit::parse_request_head(stream, method, path, query, version, headers)) {
      httpkit::detail::classify_body_framing(headers);
      httpkit::detail::keep_connection_alive(false, headers, version);
      httpkit::parse_query_string(query);
    }
    httpkit::detail::parse_chunk_size(bytes);
    httpkit::decode_query_value(bytes);
  }

  // One server for the whole run, with a small body limit so the 413 paths are reachable.
  class fuzz_target_server {
  public:
    fuzz_target_server() {
      server_.settings.bind_address = "127.0.0.1";
      server_.settings.port = 0;
      server_.settings.request_buffer_limit = 8192;
      server_.settings.request_timeout_seconds = 5;
      server_.settings.content_timeout_seconds = 5;
      auto echo = [](auto response, auto request) {
        response->write_reply(200, std::string(std::istreambuf_iterator<char>(request->content), {}));
      };
      server_.routes["^/echo$"]["POST"] = echo;
      server_.routes["^/echo$"]["GET"] = echo;
      server_.routes["^/files/(.+)$"]["GET"] = [](auto response, auto request) {
        response->write_reply(200, request->route_match[1].str(), {{"X-Query", request->query_string}});
      };
      server_.default_routes["GET"] = [](auto response, auto) { response->write_empty_reply(404); };
      std::promise<std::uint16_t> started;
      auto port = started.get_future();
      thread_ = std::thread([this, &started] { server_.start([&started](std::uint16_t bound) { started.set_value(bound); }); });
      port_ = port.get();
    }

    // Sends the bytes, ends the sending side and reads until the server closes.
    void exchange(const std::uint8_t *data, std::size_t size) const {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A server that stops reading must not stall the run: sends give up too.
      timeval send_limit {10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
      if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        std::size_t sent = 0;
        while (sent < size) {
          auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            break;
          }
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char sink[16384];
        pollfd entry {fd, POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && ::poll(&entry, 1, 10000) > 0 && ::recv(fd, sink, sizeof(sink), 0) > 0) {
        }
      }
      // A reset instead of TIME_WAIT, or a long run would use up the ephemeral ports.
      linger reset {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      ::close(fd);
    }

  private:
    http_server server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
  };

  // The first byte may pick a request start, so that runs without a corpus
  // reach the body readers quickly; the rest of the input follows it.
  const char *const request_starts[] = {
    "",
    "GET /echo HTTP/1.1\r\n",
    "GET /files/",
    "POST /echo HTTP/1.1\r\nContent-Length: ",
    "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
    "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Never destroyed: the run ends with the process.
  static auto *server = new fuzz_target_server();
  std::string bytes;
  if (size > 0) {
    bytes = request_starts[data[0] % std::size(request_starts)];
    bytes.append(reinterpret_cast<const char *>(data) + 1, size - 1);
  }
  parse_as_text(bytes);
  server->exchange(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  return 0;
}
