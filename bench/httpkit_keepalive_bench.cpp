// Keep-alive GET requests per second against a fixture route of the plain
// HTTP server, on one connection and on 64 connections at once.
#include "httpkit/server.h"

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

  using http_server = httpkit::Server<httpkit::tcp_socket>;

  // HTTP/1.1 keeps the connection open unless told otherwise, so no Connection header is needed.
  const std::string request_text = "GET /fixture HTTP/1.1\r\nHost: bench\r\n\r\n";
  // The clients read exactly this many bytes, 40, per reply. If the server's reply changes, for
  // instance by gaining a header, this text must change with it, or leftover bytes would run into
  // the next read.
  const std::string reply_text = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

  class running_server {
  public:
    // Port 0 lets the system choose. The start callback hands over the bound port through the
    // promise, and the constructor waits for it, so endpoint() is usable as soon as the object
    // exists.
    running_server() {
      server_.settings.bind_address = "127.0.0.1";
      server_.settings.port = 0;
      server_.routes["^/fixture$"]["GET"] = [](auto response, auto) { response->write_reply(200, "ok"); };
      std::promise<std::uint16_t> started;
      auto port = started.get_future();
      thread_ = std::thread([this, &started] { server_.start([&started](std::uint16_t bound) { started.set_value(bound); }); });
      port_ = port.get();
    }
    // The thread is inside start(), so the server has to be shut down before the join can return.
    ~running_server() {
      server_.shut_down();
      thread_.join();
    }
    boost::asio::ip::tcp::endpoint endpoint() const { return {boost::asio::ip::address_v4::loopback(), port_}; }

  private:
    http_server server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
  };

  void one_connection(benchmark::State &state) {
    running_server server;
    boost::asio::io_context loop;
    boost::asio::ip::tcp::socket socket(loop);
    socket.connect(server.endpoint());
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    std::string reply(reply_text.size(), '\0');
    for (auto _ : state) {
      boost::asio::write(socket, boost::asio::buffer(request_text));
      // Blocks until the whole reply buffer is full, so a reply that arrives in pieces still
      // counts as one.
      boost::asio::read(socket, boost::asio::buffer(reply));
    }
    // Checked once, after the loop, on the last reply, which keeps the comparison out of the
    // timing.
    if (reply != reply_text) {
      state.SkipWithError("unexpected reply");
    }
    state.SetItemsProcessed(state.iterations());
  }

  // Each connection sends its next request as soon as its reply is in; one
  // benchmark iteration is one round on every connection.
  class client_pool {
  public:
    client_pool(boost::asio::ip::tcp::endpoint endpoint, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        auto &added = clients_.emplace_back(std::make_unique<client>(loop_));
        added->socket.connect(endpoint);
        added->socket.set_option(boost::asio::ip::tcp::no_delay(true));
      }
    }

    // Starts a write on every connection, then runs the loop until no handler is left. The
    // handlers all run in this thread, so the counter and the flag need no lock.
    bool round() {
      pending_ = clients_.size();
      for (auto &c : clients_) {
        boost::asio::async_write(c->socket, boost::asio::buffer(request_text), [this, raw = c.get()](const boost::system::error_code &error, std::size_t) {
          // A failed write starts no read and leaves pending_ above zero; the round reports false.
          if (error) {
            failed_ = true;
            return;
          }
          boost::asio::async_read(raw->socket, boost::asio::buffer(raw->reply), [this](const boost::system::error_code &error, std::size_t) {
            // A failed read still lowers the count, so the flag is what makes the round fail. It
            // is not cleared again, and later rounds would fail as well.
            failed_ = failed_ || error;
            --pending_;
          });
        });
      }
      // run() leaves the context stopped once it is out of work; without a restart the next
      // round's run() would return at once.
      loop_.restart();
      loop_.run();
      return !failed_ && pending_ == 0;
    }

  private:
    struct client {
      explicit client(boost::asio::io_context &loop): socket(loop), reply(reply_text.size(), '\0') {}
      boost::asio::ip::tcp::socket socket;
      std::string reply;
    };

    // Declared before the clients, so their sockets are destroyed while the context they belong to
    // still exists.
    boost::asio::io_context loop_;
    // Held by pointer, so a client keeps its address when the vector grows.
    std::vector<std::unique_ptr<client>> clients_;
    std::size_t pending_ = 0;
    bool failed_ = false;
  };

  void many_connections(benchmark::State &state) {
    running_server server;
    auto count = static_cast<std::size_t>(state.range(0));
    client_pool pool(server.endpoint(), count);
    for (auto _ : state) {
      if (!pool.round()) {
        state.SkipWithError("a connection failed");
        break;
      }
    }
    // One round counts once per connection: 10 rounds on 64 connections are 640 requests.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  }

}  // namespace

BENCHMARK(one_connection)->Name("keep_alive_get/one_connection")->UseRealTime();
BENCHMARK(many_connections)->Name("keep_alive_get/connections")->Arg(64)->UseRealTime();
BENCHMARK_MAIN();
