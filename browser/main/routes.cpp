#include "main/routes.h"

#include "main/request_tasks.h"

namespace quillmere {

  const reply_headers &security_headers() {
    static const reply_headers headers {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy", "default-src 'self'; script-src 'self'; worker-src 'self'; connect-src 'self'; style-src 'self'; "
                                  "frame-ancestors 'none'; object-src 'none'; base-uri 'none'"},
      {"Permissions-Policy", "gamepad=(self), fullscreen=(self), clipboard-read=(self)"},
    };
    return headers;
  }

  void reply_error(browser_exchange &exchange, int status, std::string_view message) {
    std::string body(message);
    body += '\n';
    exchange.reply(status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body));
  }

  bool sameOrigin(const gateway &g, const browser_exchange &exchange) {
    return exchange.header("Origin") == g.origin;
  }

  void admit_whole_request(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange, std::size_t limit, slot_channel &channel,
                           std::string_view too_large, std::string_view busy, std::function<void(std::string body)> relay) {
    exchange->read_body(limit, [g, exchange, &channel, too_large, busy, relay = std::move(relay)](outcome<std::string> body) mutable {
      if (!body) {
        reply_error(*exchange, 413, too_large);
        return;
      }
      if (!channel.try_take(exchange->peer_address)) {
        reply_error(*exchange, 429, busy);
        return;
      }
      auto slot = std::make_shared<slot_hold>(channel, exchange->peer_address);
      // A browser that went away gives its slot back at once, so that its
      // next request (a paused upload resumed) finds it free even while the
      // relay is still winding down.
      exchange->ctx->on_done([weak = std::weak_ptr<slot_hold>(slot)] {
        if (auto held = weak.lock()) {
          held->release();
        }
      });
      spawn_request_task([g, slot, relay = std::move(relay), body = std::move(*body)] { relay(body); });
    });
  }

  void handle_browser_request(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange) {
    exchange->preset_headers = security_headers();
    // Paths match exactly: "/api/" and below belong to the web client.
    const auto &path = exchange->path;
    if (path == "/api") {
      api(g, exchange);
    }
    else if (path == "/clipboard") {
      clipboard(g, exchange);
    }
    else if (path == "/files") {
      files(g, exchange);
    }
    else if (path == "/wt") {
      transport(g, exchange);
    }
    else {
      serve_web_client(*exchange);
    }
  }

}  // namespace quillmere
