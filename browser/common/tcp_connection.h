#pragma once
// A TCP connection with read and write deadlines, closable from any thread.

#include "common/byte_stream.h"
#include "common/context.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere {

  class tcp_connection: public byte_reader, public byte_writer {
  public:
    using clock = std::chrono::steady_clock;

    // Dials host:port (an IP literal), giving up after the time-out or when the context ends.
    static outcome<std::unique_ptr<tcp_connection>> dial(const std::string &address, clock::duration timeout, const context_ptr &ctx);

    explicit tcp_connection(int fd);
    ~tcp_connection() override;
    tcp_connection(const tcp_connection &) = delete;
    tcp_connection &operator=(const tcp_connection &) = delete;

    // An empty optional removes the limit.
    void set_deadline(std::optional<clock::time_point> when);
    void set_read_deadline(std::optional<clock::time_point> when);
    void set_write_deadline(std::optional<clock::time_point> when);

    outcome<std::size_t> read_some(std::uint8_t *into, std::size_t size) override;
    outcome<std::size_t> write_some(const std::uint8_t *from, std::size_t size) override;

    // Ends the connection both ways; a read or write in progress returns.
    void close();
    bool closed() const noexcept { return closed_.load(); }
    int native_handle() const noexcept { return fd_; }

  private:

    int fd_;
    std::atomic<bool> closed_ {false};
    std::mutex deadline_mutex_;
    std::optional<clock::time_point> read_deadline_;
    std::optional<clock::time_point> write_deadline_;
  };

}  // namespace quillmere
