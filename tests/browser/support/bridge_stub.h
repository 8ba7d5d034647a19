#pragma once
// A host bridge written from its record format for the relays' tests: it
// reads one record per connection, remembers it and answers as scripted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gateway_test {

  class bridge_stub {
  public:
    // The reply bytes for a request record; empty optional: close without reply.
    using script = std::function<std::optional<std::string>(const std::string &request)>;

    explicit bridge_stub(script answer);
    ~bridge_stub();

    std::string address() const;  // "127.0.0.1:port"
    std::vector<std::string> requests();
    int connections() const { return connections_.load(); }

    // One record: 4-byte big-endian length, then the bytes.
    static std::string framed(const std::string &bytes);

  private:
    void serve();

    script answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ {false};
    std::atomic<int> connections_ {0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread thread_;
  };

  // "127.0.0.1:port" of a port nothing listens on now.
  std::string closed_address();

}  // namespace gateway_test
