#pragma once
// What a request that changes the host's state meets before its handler: it
// comes from no page of another origin, and its body has the route's media
// type. A browser attaches the administrator's cached login to whatever a
// foreign page sends, but such a page can send only form bodies
// ("text/plain", "multipart/form-data", "application/x-www-form-urlencoded")
// without asking the server first, and it always names its origin.

#include "confighttp/web_exchange.h"

#include <string>
#include <string_view>

namespace confighttp {

  // The "Origin" value is this server as reached through `host` (the
  // request's "Host" header): "https://" and the same host and port,
  // letters compared without case.
  bool origin_names_server(std::string_view origin, std::string_view host);

  // True for a request without "Origin" (programs, the guest agent) or with
  // one naming this server, and without a "Sec-Fetch-Site" other than
  // "same-origin" or "none"; otherwise an info line and a 403 reply.
  bool check_same_origin(const response_ptr &response, const request_ptr &request);

  // `handler`, reached only through check_same_origin.
  web_handler same_origin_only(web_handler handler);
  // `handler`, reached only with a body of `media_type` (require_content_type).
  web_handler with_body_type(std::string media_type, web_handler handler);

  // Whether requests of `method` change state and so meet the origin rule.
  bool changes_state(std::string_view method);

}  // namespace confighttp
