#pragma once
// Runs a configured server on its own thread on an ephemeral loopback port
// and shuts it down (and joins) when the test is done with it.

#include <cstdint>
#include <exception>
#include <future>
#include <string>
#include <thread>

namespace test_support {

  template <class ServerT>
  class server_thread {
  public:
    explicit server_thread(ServerT &server, std::string bind_address = "127.0.0.1"): server_(server) {
      server_.settings.port = 0;
      server_.settings.bind_address = std::move(bind_address);
      auto port = started_.get_future();
      thread_ = std::thread([this] {
        try {
          server_.start([this](std::uint16_t bound) {
            reported_ = true;
            started_.set_value(bound);
          });
        }
        catch (...) {
          if (!reported_) {
            started_.set_exception(std::current_exception());
          }
          else {
            failure_ = std::current_exception();
          }
        }
      });
      try {
        port_ = port.get();
      }
      catch (...) {
        thread_.join();
        throw;
      }
    }

    ~server_thread() {
      server_.shut_down();
      thread_.join();
    }

    server_thread(const server_thread &) = delete;
    server_thread &operator=(const server_thread &) = delete;

    std::uint16_t port() const { return port_; }

    // An exception that left the event loop after the server had started.
    std::exception_ptr failure() const { return failure_; }

  private:
    ServerT &server_;
    std::promise<std::uint16_t> started_;
    bool reported_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
    std::uint16_t port_ = 0;
  };

}  // namespace test_support
