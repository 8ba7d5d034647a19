#pragma once
// The route tables of the two pairing servers, as data. Patterns match the
// whole path; guarded routes pass the HTTPS route guard first.

#include "pairing/client_trust.h"
#include "pairing/display_matching_routes.h"
#include "pairing/https_server.h"
#include "pairing/protocol_routes.h"

#include "httpkit/server.h"

#include <functional>
#include <vector>

namespace pairhttp {

  // What the handlers of one run of the servers share.
  struct pairing_context {
    certificate_queue &certificates;
    bool &local_audio_play_mode;  // shared by "/launch" and "/resume"
  };

  template <class Socket>
  struct protocol_route {
    const char *method;
    const char *pattern;
    typename httpkit::ServerBase<Socket>::route_handler handler;
    bool guarded;
  };

  inline std::vector<protocol_route<VeltraneHTTPS>> https_route_table(pairing_context &context) {
    using routes = protocol_routes<VeltraneHTTPS>;
    using namespace std::placeholders;
    return {
      {"GET", "^/serverinfo$", routes::serverinfo, true},
      {"GET", "^/pair$", std::bind(routes::pair, std::ref(context.certificates), _1, _2), true},
      {"GET", "^/applist$", routes::applist, true},
      {"GET", "^/appasset$", routes::appasset, true},
      {"GET", "^/launch$", std::bind(routes::launch, std::ref(context.local_audio_play_mode), _1, _2), true},
      {"GET", "^/resume$", std::bind(routes::resume, std::ref(context.local_audio_play_mode), _1, _2), true},
      {"GET", "^/cancel$", routes::cancel, true},
      {"GET", "^/api/display-matching$", get_display_matching, true},
      {"POST", "^/api/display-matching$", post_display_matching, true},
      // Uploads are taken over by the server's hooks; this answers one they left.
      {"POST", "^/api/transfer/upload$", reject_upload_route, true},
    };
  }

  inline std::vector<protocol_route<httpkit::tcp_socket>> http_route_table(pairing_context &context) {
    using routes = protocol_routes<httpkit::tcp_socket>;
    using namespace std::placeholders;
    return {
      {"GET", "^/serverinfo$", routes::serverinfo, false},
      {"GET", "^/pair$", std::bind(routes::pair, std::ref(context.certificates), _1, _2), false},
    };
  }

  template <class Server, class Socket>
  void register_routes(Server &server, const std::vector<protocol_route<Socket>> &table) {
    for (const auto &route : table) {
      server.routes[route.pattern][route.method] = route.guarded ? authorize_protocol_request(route.handler) : route.handler;
    }
    server.default_routes["GET"] = protocol_routes<Socket>::not_found;
  }

}  // namespace pairhttp
