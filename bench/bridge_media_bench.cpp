// Throughput of 4 MiB media records through the browser session channel's
// writer (record built in one buffer, sent non-blocking with its 1 ms waits)
// next to a plain blocking loopback send of the same number of bytes. A
// thread drains the receiving end as the gateway would.

#include "browser/bridge_records.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

  constexpr std::size_t payload_size = 4 * 1024 * 1024;

  struct loopback_connection {
    // Both descriptors belong to this struct: the constructor opens them and the destructor closes
    // them, after the drain thread has stopped.
    int sender = -1;
    int receiver = -1;
    std::atomic<bool> running {true};
    std::thread drain;

    // Builds a connected TCP pair on one thread. The port is left at 0 for the kernel to choose,
    // and connect completes against the listen backlog, so accept can follow it in the same thread
    // without a deadlock.
    loopback_connection() {
      const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
      // getsockname overwrites the address with the port the kernel picked, which connect then
      // uses.
      socklen_t length = sizeof(address);
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
      ::listen(listener, 1);
      sender = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof(address));
      receiver = ::accept(listener, nullptr, nullptr);
      ::close(listener);
      const int on = 1;
      ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      // The 100 ms limit makes an idle recv return -1, so the drain gets back to checking the
      // flag.
      timeval wait {0, 100'000};
      ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      drain = std::thread([this] {
        std::vector<char> buffer(1 << 20);
        while (running.load(std::memory_order_relaxed)) {
          // Zero means the sender has shut down its side and ends the thread; a timeout gives -1
          // and the loop goes on.
          if (::recv(receiver, buffer.data(), buffer.size(), 0) == 0) {
            return;
          }
        }
      });
    }

    // Shutdown wakes a waiting recv, and the join comes before the closes so that the thread does
    // not read from a closed descriptor.
    ~loopback_connection() {
      running = false;
      ::shutdown(sender, SHUT_RDWR);
      drain.join();
      ::close(sender);
      ::close(receiver);
    }
  };

  void session_channel(benchmark::State &state) {
    loopback_connection connection;
    ::fcntl(connection.sender, F_SETFL, ::fcntl(connection.sender, F_GETFL) | O_NONBLOCK);
    const std::vector<std::uint8_t> payload(payload_size, 0x5a);
    std::uint32_t id = 0;
    for (auto _ : state) {
      // The record is built inside the timed loop, so its cost is part of the measured rate.
      const auto record = browser::make_media_record(browser::media_kind::video, 1, ++id, id * 16'666ull, payload);
      browser::send_all(connection.sender, record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (payload_size + 28));
  }

  void plain_send(benchmark::State &state) {
    loopback_connection connection;
    const std::vector<std::uint8_t> bytes(payload_size + 28, 0x5a);
    for (auto _ : state) {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // would end the program. A blocking send may also take only part of the bytes, hence the
        // offset.
        const auto count = ::send(connection.sender, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
          state.SkipWithError("send failed");
          return;
        }
        sent += static_cast<std::size_t>(count);
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
  }

}  // namespace

// Wall time is used because time spent waiting for the socket would not show in the thread's CPU
// time.
BENCHMARK(session_channel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_send)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
