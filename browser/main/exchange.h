#pragma once
// One browser request and its reply, the same over HTTPS and HTTP/3, so the
// routes are written once.

#include "common/context.h"

#include <httpkit/header_map.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

  using reply_headers = std::vector<std::pair<std::string, std::string>>;

  class quic_connection_handle;

  class browser_exchange {
  public:
    using body_handler = std::function<void(outcome<std::string> body)>;

    virtual ~browser_exchange() = default;

    std::string method;
    std::string path;  // without the query
    std::string query;  // raw, after "?"
    httpkit::header_map headers;
    std::string protocol;  // ":protocol" of an HTTP/3 extended CONNECT, else empty
    // The browser's IP address as text (IPv4 also when it came mapped into
    // IPv6); admission and sign-in lock-out go by it.
    std::string peer_address;
    // Ends when the browser goes away or the server stops.
    context_ptr ctx = context::background();
    // The request's QUIC connection; null over TCP.
    std::shared_ptr<quic_connection_handle> quic_connection;
    // Sent ahead of the reply's own headers on every reply.
    reply_headers preset_headers;

    // Reads the whole body without blocking anyone and then calls `done`
    // once, on whatever thread the read ended on, with the body or the
    // failure: more than limit bytes, a browser gone, or a body not whole
    // within the read time. Once per exchange.
    virtual void read_body(std::size_t limit, body_handler done) = 0;
    // Once per exchange; later calls are ignored.
    virtual void reply(int status, reply_headers headers, std::string body) = 0;

    // The value of the header that came first, or empty.
    std::string header(std::string_view name) const;
  };

  using exchange_ptr = std::shared_ptr<browser_exchange>;

}  // namespace quillmere
