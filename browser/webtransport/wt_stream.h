#pragma once
// One bidirectional WebTransport stream as blocking reads and writes for
// the session's tasks. The QUIC loop feeds it received bytes and
// acknowledgements; reads credit the peer as they take bytes, and writes
// wait while too much is unacknowledged, so a browser that stops reading
// stops the writer at its deadline.

#include "common/byte_stream.h"
#include "common/context.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere {

  class quic_connection_handle;

  class wt_stream: public byte_reader, public byte_writer, public std::enable_shared_from_this<wt_stream> {
  public:
    using clock = std::chrono::steady_clock;
    static constexpr std::size_t write_window = 2 * 1024 * 1024;

    wt_stream(std::shared_ptr<quic_connection_handle> handle, std::int64_t id, context_ptr ctx);

    outcome<std::size_t> read_some(std::uint8_t *into, std::size_t size) override;
    outcome<std::size_t> write_some(const std::uint8_t *from, std::size_t size) override;
    void set_write_deadline(std::optional<clock::time_point> when);
    // Stops both directions with a WebTransport error code.
    void cancel(std::uint32_t code);
    void cancel_read(std::uint32_t code);
    void cancel_write(std::uint32_t code);

    std::int64_t id() const { return id_; }

    // Loop thread. Each returns the received bytes it let go unread, which
    // the caller credits to the peer at once: a stream nobody reads must
    // not hold the connection's window.
    std::size_t on_data(std::string_view bytes, bool fin);
    std::size_t on_reset();
    // Both directions are over: what is left may still be read, nothing written.
    void on_closed();
    void on_acked(std::size_t outstanding);
    // Any thread: the session ended.
    void wake();

  private:
    const std::shared_ptr<quic_connection_handle> handle_;
    const std::int64_t id_;
    const context_ptr ctx_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string incoming_;
    bool fin_ = false;
    bool reset_ = false;
    bool closed_ = false;
    bool read_cancelled_ = false;
    bool write_cancelled_ = false;
    std::size_t queued_ = 0;  // handed to the loop, not yet in the connection's buffer
    std::size_t in_flight_ = 0;  // in the connection's buffer, unacknowledged
    std::optional<clock::time_point> write_deadline_;
  };

}  // namespace quillmere
