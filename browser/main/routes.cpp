#include "main/routes.h"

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
