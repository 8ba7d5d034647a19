/*
 * Connects HTTP/3 request streams to the gateway's routes. For each QUIC connection make_session
 * builds an h3::session, whose request callback fills an http3_exchange and passes it to route_.
 * The exchange touches its session only through work posted to the connection handle, while mutex_
 * guards the body bytes, the body callback and the replied flag.
 */
#include "http3/routes.h"

#include "common/address.h"
#include "common/text.h"

namespace quillmere {

  http3_exchange::http3_exchange(std::shared_ptr<quic_connection_handle> handle, std::int64_t id):
      stream_id(id), connection_handle(std::move(handle)) {}

  // The action is dropped without notice when the connection's application is not an h3::session,
  // so a caller cannot rely on it having run.
  void http3_exchange::with_session(std::function<void(h3::session &)> action) {
    connection_handle->post([action = std::move(action)](quillmere::quic_connection &connection) {
      if (auto *session = dynamic_cast<h3::session *>(connection.app())) {
        action(*session);
      }
    });
  }

  namespace {
    // As over TCP: a body not whole within this time of its request is refused.
    constexpr auto body_read_limit = std::chrono::seconds(10);
  }  // namespace

  // Pieces collect in body_ until fin arrives. finish_body is called after the lock is released
  // because it takes the same mutex, which is not recursive.
  void http3_exchange::on_body(std::string_view bytes, bool fin, bool over_limit) {
    if (over_limit) {
      finish_body(error("http: request body too large"));
      return;
    }
    std::string whole;
    {
      std::lock_guard lock(mutex_);
      body_.append(bytes);
      if (!fin) {
        return;
      }
      whole = std::move(body_);
    }
    finish_body(std::move(whole));
  }

  void http3_exchange::finish_body(outcome<std::string> body) {
    body_handler done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(body_done_);
    }
    // The callback runs outside the lock, so it may call back into this exchange, for instance to
    // reply, without deadlocking.
    if (done) {
      done(std::move(body));
    }
  }

  void http3_exchange::read_body(std::size_t limit, body_handler done) {
    {
      std::lock_guard lock(mutex_);
      // The callback is stored before the deadline and the session read are set up, since either
      // of them may finish the body.
      body_done_ = std::move(done);
    }
    std::weak_ptr<http3_exchange> weak = shared_from_this();
    // Ends also when the browser goes away or the request is answered.
    body_deadline_ = context::with_timeout(ctx, body_read_limit);
    body_deadline_->on_done([weak] {
      if (auto alive = weak.lock()) {
        alive->finish_body(error("http: body read failed"));
      }
    });
    with_session([weak, id = stream_id, limit](h3::session &session) {
      session.read_body(id, limit, [weak](std::string_view bytes, bool fin, bool over_limit) {
        if (auto alive = weak.lock()) {
          alive->on_body(bytes, fin, over_limit);
        }
      });
    });
  }

  // Shares replied_ with reply, so only one of an upgrade and an ordinary reply can win. Unlike
  // reply it leaves ctx running, so the request's context outlives the upgrade's answer.
  bool http3_exchange::take_reply() {
    std::lock_guard lock(mutex_);
    if (replied_) {
      return false;
    }
    replied_ = true;
    return true;
  }

  void http3_exchange::reply(int status, reply_headers headers, std::string body) {
    {
      std::lock_guard lock(mutex_);
      if (replied_) {
        return;
      }
      replied_ = true;
    }
    // The context ends before the browser can see the reply: what the
    // request held (an admission slot) is free for the one it sends next.
    ctx->cancel();
    h3::field_list fields(preset_headers.begin(), preset_headers.end());
    fields.insert(fields.end(), headers.begin(), headers.end());
    with_session([id = stream_id, status, fields = std::move(fields), body = std::move(body)](h3::session &session) {
      session.respond(id, status, fields, body);
    });
  }

  namespace {
    // Only the first '?' splits: "/a?x=1?y" gives path "/a" and query "x=1?y". Without one, find
    // returns npos, substr takes the whole target and the query is empty.
    void split_target(const std::string &target, std::string &path, std::string &query) {
      auto mark = target.find('?');
      path = target.substr(0, mark);
      query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
    }
  }  // namespace

  // The session factory captures this and reads route_, server_context_ and hooks_. quic_ is
  // declared after them, so it is constructed last and destroyed first.
  http3_server::http3_server(int udp_socket, std::shared_ptr<fileIdentity> identity, handler route, context_ptr server_context,
                             quic_settings settings):
      route_(std::move(route)),
      server_context_(std::move(server_context)),
      hooks_(std::make_shared<h3::hooks>()),
      quic_(udp_socket, std::move(identity),
            [this](quic_connection &connection, std::shared_ptr<quic_connection_handle> handle) { return make_session(connection, std::move(handle)); },
            settings) {}

  std::unique_ptr<quic_connection::application> http3_server::make_session(quic_connection &connection,
                                                                           std::shared_ptr<quic_connection_handle> handle) {
    // The address the connection came from; a later migration does not move it.
    auto peer = ip_address::from_socket_address(connection.path().remote).unmapped().text();
    auto on_request = [this, handle, peer](h3::session &session, std::int64_t stream_id, h3::request_head head) {
      auto exchange = std::make_shared<http3_exchange>(handle, stream_id);
      exchange->method = head.method;
      std::string raw_path;
      split_target(head.path, raw_path, exchange->query);
      // The split works on the raw target before decode_path, so only a literal '?' separates path
      // from query.
      exchange->path = decode_path(raw_path);
      exchange->protocol = head.protocol;
      exchange->headers = std::move(head.headers);
      exchange->quic_connection = handle;
      exchange->peer_address = peer;
      exchange->ctx = context::with_cancel(server_context_);
      // Registered before the route runs, so a request that goes away during handling can cancel
      // its context. The weak pointer keeps the session from extending the context's life.
      session.on_request_gone(stream_id, [weak = std::weak_ptr<context>(exchange->ctx)] {
        if (auto alive = weak.lock()) {
          alive->cancel();
        }
      });
      route_(exchange);
    };
    // hooks_ is read when a connection is set up, so a later set_hooks does not reach sessions
    // that already exist.
    return std::make_unique<h3::session>(connection, std::move(handle), hooks_, on_request);
  }

}  // namespace quillmere
