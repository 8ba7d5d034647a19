// One-shot HTTP requests from the host straight to a guest's pairing
// server: a blocking exchange on the caller's thread with a hard deadline,
// ended early when the session it belongs to stops. Every failure answers
// a small JSON error body with status -1.

#include "vm/guest_proxy.h"

#include "foundation/config.h"
#include "vm/guest_proxy_session.h"

#include <arpa/inet.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <functional>

namespace vm {

  namespace {

    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    using tcp = asio::ip::tcp;

    constexpr std::size_t max_request_body = 8388608;
    constexpr std::size_t max_response_body = 8388608;
    constexpr std::size_t max_clipboard_body = 256;
    constexpr std::size_t max_response_header = 65536;
    constexpr const char *clipboard_target = "/api/clipboard/v1";

    const std::string session_not_found = R"({"error":"session not found"})";
    const std::string not_initialized = R"({"error":"proxy not initialized"})";
    const std::string invalid_request = R"({"error":"invalid proxy request"})";
    const std::string socket_failed = R"({"error":"proxy socket failed"})";
    const std::string failed_or_cancelled = R"({"error":"proxy request failed or cancelled"})";
    const std::string request_failed = R"({"error":"proxy request failed"})";

    struct ExchangeRequest {
      std::string host;
      std::int32_t port = 0;
      std::string method;
      std::string target;
      std::string body;
      std::string extra_headers;
    };

    bool dotted_ipv4(const std::string &text) {
      in_addr address {};
      return text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
    }

    // The stream is the TLS stream over `socket` or the socket itself; the
    // handshake step is empty for the plain one.
    template <class Stream>
    std::string exchange_http(asio::io_context &io, Stream &stream, tcp::socket &socket,
                              std::function<void(std::function<void(boost::system::error_code)>)> handshake,
                              const ExchangeRequest &request, const std::atomic<bool> &stop_flag, int &status) {
      if (stop_flag.load() || request.port < 1 || request.port > 65535 || !dotted_ipv4(request.host) ||
          request.body.size() > max_request_body) {
        return invalid_request;
      }
      const bool clipboard = request.target == clipboard_target;
      const auto text = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + request.host + ":" +
                        std::to_string(request.port) + "\r\nContent-Length: " + std::to_string(request.body.size()) +
                        "\r\n" + request.extra_headers + "Connection: close\r\n\r\n" + request.body;
      const auto deadline = std::chrono::steady_clock::now() + (clipboard ? std::chrono::seconds(5) : std::chrono::seconds(15));

      boost::system::error_code error;
      socket.open(tcp::v4(), error);
      if (error) {
        return socket_failed;
      }
      socket.non_blocking(true, error);

      http::response_parser<http::string_body> parser;
      parser.header_limit(max_response_header);
      parser.body_limit(clipboard ? max_clipboard_body : max_response_body);
      if (request.method == "HEAD") {
        parser.skip(true);
      }
      boost::beast::flat_buffer buffer;
      bool finished = false;
      bool succeeded = false;
      auto finish = [&](bool ok) {
        if (finished) {
          return;
        }
        finished = true;
        succeeded = ok;
        boost::system::error_code ignored;
        socket.cancel(ignored);
        socket.close(ignored);
      };

      asio::steady_timer watchdog {io};
      std::function<void()> arm = [&] {
        watchdog.expires_after(std::chrono::milliseconds(50));
        watchdog.async_wait([&](boost::system::error_code) {
          if (finished) {
            return;
          }
          if (stop_flag.load() || std::chrono::steady_clock::now() >= deadline) {
            finish(false);
            return;
          }
          arm();
        });
      };
      arm();

      const tcp::endpoint endpoint {asio::ip::make_address_v4(request.host), static_cast<unsigned short>(request.port)};
      socket.async_connect(endpoint, [&](boost::system::error_code connected) {
        if (connected || finished) {
          return finish(false);
        }
        handshake([&](boost::system::error_code shaken) {
          if (shaken || finished) {
            return finish(false);
          }
          asio::async_write(stream, asio::buffer(text), [&](boost::system::error_code written, std::size_t) {
            if (written || finished) {
              return finish(false);
            }
            http::async_read(stream, buffer, parser, [&](boost::system::error_code read, std::size_t) {
              finish(!read);
            });
          });
        });
      });
      io.run();

      if (succeeded && !stop_flag.load()) {
        status = static_cast<int>(parser.get().result_int());
        return parser.get().body();
      }
      return failed_or_cancelled;
    }

  }  // namespace

  std::string GuestProxyRegistry::forward_https_request(std::int32_t session_id, const std::string &method,
                                                        const std::string &target, const std::string &body,
                                                        const std::string &extra_headers, int &status,
                                                        const std::shared_ptr<std::atomic<bool>> &expected_stop_flag) {
    status = -1;
    ExchangeRequest request {{}, 0, method, target, body, extra_headers};
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard lock {sessions_mutex};
      auto found = sessions.find(session_id);
      if (found == sessions.end() || found->second->stop_flag->load() ||
          (expected_stop_flag && expected_stop_flag != found->second->stop_flag)) {
        return session_not_found;
      }
      request.host = found->second->target.guest_ip;
      request.port = found->second->target.https_port;
      flag = found->second->stop_flag;
    }
    try {
      asio::io_context io;
      asio::ssl::context context {asio::ssl::context::tls_client};
      // The guest's pairing server offers nothing older than TLS 1.2.
      context.set_options(asio::ssl::context::no_compression | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      context.set_verify_mode(asio::ssl::verify_none);
      // A guest admits the host as one of its paired devices.
      if (!config::pairing.cert.empty() && !config::pairing.pkey.empty()) {
        context.use_certificate_chain_file(config::pairing.cert);
        context.use_private_key_file(config::pairing.pkey, asio::ssl::context::pem);
      }
      tcp::socket socket {io};
      asio::ssl::stream<tcp::socket &> stream {socket, context};
      auto handshake = [&stream](std::function<void(boost::system::error_code)> done) {
        stream.async_handshake(asio::ssl::stream_base::client, std::move(done));
      };
      return exchange_http(io, stream, socket, handshake, request, *flag, status);
    } catch (const std::exception &) {
      return request_failed;
    }
  }

  void GuestProxyRegistry::cancel_all_sessions() {
    for (const auto &session : running_sessions()) {
      int status = -1;
      // The guest's answer changes nothing: its session ends either way.
      forward_https_request(session.session_id, "GET", "/cancel", "", "", status);
      stop_session(session.session_id);
    }
  }

  std::string GuestProxyRegistry::post_json_http(const std::string &host, std::int32_t port, const std::string &target,
                                                 const std::string &body) {
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard lock {sessions_mutex};
      if (!configured) {
        return not_initialized;
      }
      flag = stop_flag;
    }
    try {
      asio::io_context io;
      tcp::socket socket {io};
      auto no_handshake = [](std::function<void(boost::system::error_code)> done) { done({}); };
      int status = -1;
      return exchange_http(io, socket, socket, no_handshake,
                           {host, port, "POST", target, body, "Content-Type: application/json\r\n"}, *flag, status);
    } catch (const std::exception &) {
      return request_failed;
    }
  }

}  // namespace vm
