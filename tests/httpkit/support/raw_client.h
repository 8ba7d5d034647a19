#pragma once
// A blocking loopback client that speaks raw bytes, so tests see exactly what
// the server writes and when it closes. Every wait has a generous limit: a
// test fails instead of hanging.

#include "httpkit/header_map.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

  struct http_reply {
    std::string status_line;  // without CRLF
    httpkit::header_map headers;
    std::string head;  // status line and header block as received
    std::string body;
  };

  class raw_client {
  public:
    explicit raw_client(std::uint16_t port, std::chrono::milliseconds wait_limit = std::chrono::seconds(20));
    ~raw_client();
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    void send(std::string_view bytes);
    void shut_down_sending();

    // One reply framed by its Content-Length (or, without one, by the close).
    // Empty when the connection ended before a whole reply arrived.
    std::optional<http_reply> read_reply();

    // Everything until the peer closes (what was buffered included).
    std::string read_until_closed();

    // True when the peer closes within the wait without sending anything more.
    bool closes_within(std::chrono::milliseconds wait);

    // True when the connection is still open and silent after the wait.
    bool stays_open_for(std::chrono::milliseconds wait);

    int descriptor() const { return fd_; }

  private:
    enum class fill_result { data, closed, timed_out };
    fill_result fill(std::chrono::milliseconds wait);

    int fd_ = -1;
    std::string buffer_;
    std::chrono::milliseconds wait_limit_;
  };

  // Parses one header block (status or request line, headers) into a reply record.
  http_reply parse_reply_head(const std::string &head);

}  // namespace test_support
