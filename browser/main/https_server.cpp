/*
 * Turns requests from the framework's TLS server into tls_exchange objects and hands them to a
 * single route function. Complete requests come in through default_routes, requests with an
 * announced body through on_request_content, oversized ones through on_payload_too_large; the
 * three meet in start_exchange. A route then calls read_body if it wants the body, and reply to
 * answer. The exchange's mutex guards what these share with the server's loop: the response, the
 * count of unread bytes and the waiting body handler. The request's context ends with the reply,
 * the browser's departure or the server's own context.
 */
#include "main/https_server.h"

#include "common/logger.h"
#include "common/text.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace quillmere {

  namespace {
    // Large enough for every route's own limit; the routes refuse beyond theirs.
    constexpr std::size_t largest_buffered_body = 2 * 1024 * 1024;

    // Connections open at once, in total and from one address: a browser
    // keeps a handful, a household a few browsers; a flood finds the rest
    // closed as soon as they are accepted. Half the descriptors at most, so
    // that the bridge, the health checks, certificate reloads and QUIC
    // always find theirs.
    constexpr std::size_t connection_limit = 512;
    constexpr std::size_t connection_limit_per_address = 32;

    // OpenSSL calls this during a handshake; 1 lets it go on, 0 fails it. Asking the identity
    // here, not when the context is made, lets a reloaded certificate serve the next handshake
    // without a new context.
    int choose_certificate(SSL *ssl, void *argument) {
      auto *identity = static_cast<fileIdentity *>(argument);
      auto current = identity->getCertificate();
      if (!current) {
        return 0;
      }
      // A reference into what current holds, so current must stay in scope until OpenSSL has taken
      // its own references.
      const auto &certificate = **current;
      STACK_OF(X509) *chain = sk_X509_new_null();
      // Starts at 1 because the leaf is passed on its own. Pushing takes no reference, and
      // sk_X509_free below frees the stack but not the certificates in it.
      for (std::size_t i = 1; i < certificate.chain.size(); ++i) {
        sk_X509_push(chain, certificate.chain[i].get());
      }
      // The last argument, 1, replaces a certificate already set on this connection. The call also
      // fails when key and leaf do not match.
      int used = SSL_use_cert_and_key(ssl, certificate.leaf(), certificate.key.get(), chain, 1);
      sk_X509_free(chain);
      return used == 1 ? 1 : 0;
    }
  }  // namespace

  boost::asio::ssl::context make_browser_tls_context(const std::shared_ptr<fileIdentity> &identity) {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    auto *native = tls.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    // The identity outlives every server that uses this context.
    SSL_CTX_set_cert_cb(native, choose_certificate, identity.get());
    return tls;
  }

  namespace {
    // A dual-stack socket shows an IPv4 peer as ::ffff:a.b.c.d; this gives a.b.c.d, so the same
    // peer has one text whichever kind of socket took it.
    std::string peer_address_text(boost::asio::ip::address address) {
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
      }
      return address.to_string();
    }

    // One request and its single reply. It must be owned by a shared_ptr, because start_reading
    // calls shared_from_this to stay alive while the read is under way.
    class tls_exchange: public browser_exchange, public std::enable_shared_from_this<tls_exchange> {
    public:
      using server_type = httpkit::ServerBase<httpkit::tls_socket>;

      tls_exchange(std::shared_ptr<server_type::Session> session, std::shared_ptr<server_type::Response> response, std::uint64_t pending,
                   bool over_limit):
          session_(std::move(session)), response_(std::move(response)), pending_(pending), over_limit_(over_limit) {}

      // Answers before returning when the body is refused or already buffered, otherwise later
      // from the server's loop. The handler must cope with both.
      void read_body(std::size_t limit, body_handler done) override {
        std::optional<outcome<std::string>> at_once;
        {
          // The handler is called after this lock is released: it may call reply, which takes the
          // same non-recursive mutex.
          std::lock_guard lock(mutex_);
          if (over_limit_ || pending_ > limit) {
            // Refused unread: the rest of the connection can no longer be trusted.
            at_once = error("http: request body too large");
          }
          else if (pending_ == 0) {
            auto &content = session_->request->content_buffer;
            std::string body(static_cast<const char *>(content.data().data()), content.size());
            at_once = body.size() > limit ? outcome<std::string>(error("http: request body too large")) : outcome<std::string>(std::move(body));
          }
          else {
            // The connection's content time-out, armed with the head, bounds the read.
            done_ = std::move(done);
            start_reading();
            return;
          }
        }
        done(std::move(*at_once));
      }

      // The first call takes response_ out under the lock; a later or concurrent one finds it null
      // and does nothing.
      void reply(int status, reply_headers headers, std::string body) override {
        std::shared_ptr<server_type::Response> response;
        bool body_unread = false;
        {
          std::lock_guard lock(mutex_);
          if (!response_) {
            return;
          }
          response = std::move(response_);
          body_unread = pending_ > 0 || over_limit_;
        }
        // The context ends before the browser can see the reply: what the
        // request held (an admission slot) is free for the one it sends next.
        ctx->cancel();
        httpkit::header_map map;
        for (auto &[name, value] : preset_headers) {
          map.emplace(name, value);
        }
        for (auto &[name, value] : headers) {
          map.emplace(std::move(name), std::move(value));
        }
        // Unread body bytes would be parsed as the head of the next request, so the connection
        // cannot be reused. The explicit length lets the browser tell a whole reply from one cut
        // short.
        if (body_unread) {
          response->close_connection_after_response = true;
          map.emplace("Connection", "close");
          map.emplace("Content-Length", std::to_string(body.size()));
        }
        response->write_reply(status, body, map);
      }

      // Must start only when no body bytes are due, since those would make the socket readable
      // too. The callback ignores its error code, so an aborted wait ends the context as well.
      void watch_for_departure() {
        auto connection = session_->connection;
        if (!connection->socket) {
          return;
        }
        // Held weakly so that a pending wait does not prolong the context; the connection is held
        // strongly because the wait uses its socket.
        std::weak_ptr<context> weak = ctx;
        // A browser does not send while it waits for a reply: readable means gone.
        connection->socket->lowest_layer().async_wait(boost::asio::socket_base::wait_read,
                                                      [weak, connection](const boost::system::error_code &) {
                                                        if (auto alive = weak.lock()) {
                                                          alive->cancel();
                                                        }
                                                      });
      }

    private:
      void start_reading() {
        // Runs with mutex_ held; the read itself runs on the server's loop.
        auto connection = session_->connection;
        auto request = session_->request;
        auto self = shared_from_this();
        // The length is copied here, while mutex_ is still held, as the posted task runs without
        // it.
        boost::asio::post(connection->socket->get_executor(), [self, connection, request, length = pending_] {
          auto &head = *request->header_buffer;
          // The read that fetched the head may have brought part of the body. With a length of
          // 1000 and 300 bytes buffered, those 300 are taken here and 700 are read below at offset
          // 300. Bytes beyond the length stay in the buffer.
          auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), length));
          auto body = std::make_shared<std::string>(static_cast<const char *>(head.data().data()), buffered);
          head.consume(buffered);
          if (buffered == length || !connection->socket) {
            self->finish_reading(buffered == length ? error() : error("connection closed"), std::move(*body));
            return;
          }
          // Sized before the read because async_read writes straight into the string, which the
          // shared_ptr keeps alive. read_body has already refused lengths above the route's limit.
          body->resize(length);
          boost::asio::async_read(*connection->socket, boost::asio::buffer(body->data() + buffered, length - buffered),
                                  [self, body, connection](const boost::system::error_code &failure, std::size_t) {
                                    self->finish_reading(failure ? error("read body: " + failure.message()) : error(), std::move(*body));
                                  });
        });
      }

      // Ends a read begun by start_reading. After a failure pending_ keeps its value, so that
      // reply still closes the connection.
      void finish_reading(error failure, std::string body) {
        body_handler done;
        {
          std::lock_guard lock(mutex_);
          if (!failure) {
            pending_ = 0;
          }
          // Moved out under the lock and called after it, so the handler runs once and is free to
          // call reply.
          done = std::move(done_);
        }
        // The body is in, so a readable socket can now be taken as a departure; watching starts
        // before the route works on the body.
        if (!failure) {
          watch_for_departure();
        }
        if (done) {
          done(failure ? outcome<std::string>(std::move(failure)) : outcome<std::string>(std::move(body)));
        }
      }

    private:
      std::shared_ptr<server_type::Session> session_;
      // Null once reply has taken it.
      std::shared_ptr<server_type::Response> response_;
      std::mutex mutex_;
      // Announced body bytes not yet read; 0 when the framework has buffered the whole body or the
      // body was over its limit.
      std::uint64_t pending_;
      bool over_limit_;
      body_handler done_;
    };
  }  // namespace

  https_server::https_server(boost::asio::ssl::context tls, handler route, context_ptr server_context, std::size_t descriptors):
      httpkit::Server<httpkit::tls_socket>(std::move(tls)), route_(std::move(route)), server_context_(std::move(server_context)) {
    // With 256 descriptors this gives 128, with 4096 it gives 512; the lower bound of 1 covers a
    // count of 0 or 1.
    settings.connection_limit = std::clamp<std::size_t>(descriptors / 2, 1, connection_limit);
    // Keeps the share of one address within the total: 40 descriptors allow 20 connections, so 20
    // and not 32 from one address.
    settings.connection_limit_per_address = std::min(connection_limit_per_address, settings.connection_limit);
    // Bounds the TLS handshake, and then the wait for each request head.
    settings.request_timeout_seconds = 5;
    settings.content_timeout_seconds = 10;
    settings.header_limit = 8192;
    settings.request_buffer_limit = largest_buffered_body;
    // The framework answers a route that threw with "500"; the log says which request it was and why.
    handler_failure_callback = [](std::shared_ptr<Request> request, std::string_view reason) {
      log_line("Browser HTTPS: [" + request->method + " " + request->path + "] failed: " + std::string(reason));
    };
    for (const char *method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"}) {
      default_routes[method] = [this](std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
        // Copied first, because response is moved from in the call below and the order in which
        // arguments are evaluated is not fixed.
        auto session = response->session;
        start_exchange(session, std::move(response), 0, request->content_over_limit);
      };
    }
  }

  // The body has not been read at this point: the exchange starts with all of content_length
  // pending, and the route decides whether to fetch it.
  bool https_server::on_request_content(const std::shared_ptr<Session> &session, std::uint64_t content_length) {
    write(session, [this, session, content_length](std::shared_ptr<Response> response, std::shared_ptr<Request>) {
      start_exchange(session, std::move(response), content_length, false);
    });
    return true;
  }

  void https_server::on_payload_too_large(const std::shared_ptr<Session> &session) {
    // The flag alone marks the body as refused, as pending is 0: read_body then fails whatever the
    // route's limit, and reply closes the connection.
    write(session, [this, session](std::shared_ptr<Response> response, std::shared_ptr<Request>) {
      start_exchange(session, std::move(response), 0, true);
    });
  }

  // Fills in the whole exchange before the route sees it, since the route may reply at once.
  void https_server::start_exchange(const std::shared_ptr<Session> &session, std::shared_ptr<Response> response, std::uint64_t pending,
                                    bool over_limit) {
    auto exchange = std::make_shared<tls_exchange>(session, std::move(response), pending, over_limit);
    const auto &request = *session->request;
    exchange->method = request.method;
    exchange->path = decode_path(request.path);
    exchange->query = request.query_string;
    exchange->headers = request.headers;
    exchange->peer_address = peer_address_text(request.peer_endpoint().address());
    // A child of the server's context, so stopping the server also ends the requests in progress.
    exchange->ctx = context::with_cancel(server_context_);
    // With a body still pending, finish_reading starts the watch instead; for an oversized body it
    // is not started.
    if (pending == 0 && !over_limit) {
      exchange->watch_for_departure();
    }
    route_(exchange);
  }

}  // namespace quillmere
