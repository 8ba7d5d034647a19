#pragma once
// The gateway's WebTransport server: the HTTP/3 extension points it fills
// (SETTINGS, stream signals, datagrams, connection ends) and the upgrade of
// an extended CONNECT into a session. Streams and datagrams are matched to
// their session by connection and session id; a stream that names no session
// of ours, or one beyond those its session takes, is refused, and every
// stream is forgotten once it is over in both directions.

#include "http3/session.h"
#include "main/exchange.h"
#include "webtransport/wt_session.h"

#include <map>
#include <memory>
#include <mutex>

namespace quillmere {

  class webtransport_server {
  public:
    webtransport_server();

    // For the HTTP/3 server, before it serves.
    std::shared_ptr<const h3::hooks> hooks() const { return hooks_; }

    // Answers the request with 200 and makes it a session whose context
    // derives from the request's; fails for anything but a WebTransport
    // extended CONNECT over HTTP/3 (answered 400 then).
    outcome<std::shared_ptr<wt_session>> upgrade(const exchange_ptr &exchange);

  private:
    struct registry;
    std::shared_ptr<registry> registry_;
    std::shared_ptr<const h3::hooks> hooks_;
  };

}  // namespace quillmere
