#pragma once
// HTTP/3 requests as browser exchanges: the QUIC server with an HTTP/3
// session per connection, every request handed to the gateway's routes.

#include "http3/session.h"
#include "main/exchange.h"
#include "quic/quic_server.h"

#include <functional>
#include <memory>
#include <mutex>

namespace quillmere {

  // One request stream; a WebTransport upgrade reaches its stream through
  // stream_id and connection_handle.
  class http3_exchange: public browser_exchange, public std::enable_shared_from_this<http3_exchange> {
  public:
    http3_exchange(std::shared_ptr<quic_connection_handle> handle, std::int64_t stream_id);

    void read_body(std::size_t limit, body_handler done) override;
    void reply(int status, reply_headers headers, std::string body) override;

    // An upgrade answers the request itself: later replies are ignored.
    // False when a reply went out already.
    bool take_reply();

    // Runs on the loop with the request's HTTP/3 session, while it exists.
    void with_session(std::function<void(h3::session &)> action);

    const std::int64_t stream_id;
    const std::shared_ptr<quic_connection_handle> connection_handle;

  private:
    void on_body(std::string_view bytes, bool fin, bool over_limit);
    void finish_body(outcome<std::string> body);

    std::mutex mutex_;
    std::string body_;
    body_handler body_done_;
    context_ptr body_deadline_;
    bool replied_ = false;
  };

  class http3_server {
  public:
    using handler = std::function<void(const exchange_ptr &)>;

    http3_server(int udp_socket, std::shared_ptr<fileIdentity> identity, handler route, context_ptr server_context,
                 quic_settings settings = {});

    // Before serve: the WebTransport layer's extension points.
    void set_hooks(std::shared_ptr<const h3::hooks> hooks) { hooks_ = std::move(hooks); }

    error serve() { return quic_.serve(); }
    void close() { quic_.close(); }
    quic_server &quic() { return quic_; }

  private:
    std::unique_ptr<quic_connection::application> make_session(quic_connection &connection, std::shared_ptr<quic_connection_handle> handle);

    handler route_;
    context_ptr server_context_;
    std::shared_ptr<const h3::hooks> hooks_;
    quic_server quic_;
  };

}  // namespace quillmere
