#pragma once
// One HTTP server of a core listener, started on a thread of its own. A
// start that fails is logged with the port and reported as a listener
// failure; stop() shuts the server down and joins the thread.

#include "foundation/host_supervision.h"
#include "foundation/logging.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

template <class Server>
class http_listener_thread {
public:
  http_listener_thread(Server &server, std::uint16_t port, std::string failure_text):
      server_(server), port_(port), failure_text_(std::move(failure_text)), thread_([this] { serve(); }) {}

  ~http_listener_thread() { stop(); }
  http_listener_thread(const http_listener_thread &) = delete;
  http_listener_thread &operator=(const http_listener_thread &) = delete;

  void stop() {
    if (!thread_.joinable()) {
      return;
    }
    // A shut-down that comes before the server has started finds nothing to
    // stop; repeating it until start returns closes that gap.
    while (!finished_) {
      server_.shut_down();
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    }
    thread_.join();
  }

private:
  void serve() {
    try {
      server_.start();
    } catch (const std::exception &error) {
      BOOST_LOG(error_log) << failure_text_ << port_ << "]: " << error.what();
      host_supervision::report_listener_failed(port_, error.what());
    }
    finished_ = true;
  }

  Server &server_;
  std::uint16_t port_;
  std::string failure_text_;
  std::atomic<bool> finished_ {false};
  std::thread thread_;
};
