#pragma once
// Every browser request over TCP or HTTP/3 enters here: the security
// headers, the three relays, the stream session and the embedded web client.

#include "main/exchange.h"
#include "main/gateway.h"

#include <functional>
#include <string>
#include <string_view>

namespace quillmere {

  // The five headers set on every reply, in this order.
  const reply_headers &security_headers();

  // Plain-text failure: the message and one line feed.
  void reply_error(browser_exchange &exchange, int status, std::string_view message);

  // The request's "Origin" equals the gateway's origin byte for byte (absent is empty).
  bool sameOrigin(const gateway &g, const browser_exchange &exchange);

  // Runs on a server's loop: cheap checks inline, blocking work on request tasks.
  void handle_browser_request(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange);

  // The relays' admission, once their own checks passed: first the whole
  // body (413 with too_large past the limit or when it cannot be read),
  // then a slot of `channel` for the browser's address (429 with busy),
  // then `relay` with the body on a request task. Nothing is held while the
  // body is still arriving, so slow or unfinished requests keep no one out.
  void admit_whole_request(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange, std::size_t limit, slot_channel &channel,
                           std::string_view too_large, std::string_view busy, std::function<void(std::string body)> relay);

  void api(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange);
  void clipboard(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange);
  void files(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange);
  // The stream session on "/wt".
  void transport(const std::shared_ptr<gateway> &g, const exchange_ptr &exchange);
  // The embedded web client.
  void serve_web_client(browser_exchange &exchange);

}  // namespace quillmere
