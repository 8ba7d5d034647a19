#include "confighttp/route_table.h"
#include "confighttp/access_gate.h"
#include "confighttp/credentials_api.h"
#include "confighttp/pages.h"
#include "confighttp/status_api.h"

namespace confighttp {

  namespace {
    // Unmatched paths: neither logged nor checked.
    void default_get(response_ptr response, request_ptr request) {
      reply_not_found(response, request);
    }

    void default_other(response_ptr response, request_ptr request) {
      reply_bad_request(response, request, "Bad Request");
    }
  }  // namespace

  std::vector<web_route> web_route_table() {
    std::vector<web_route> table {
      {"GET", "^/$", page_handler("index.html")},
      {"GET", "^/pin/?$", page_handler("pin.html")},
      {"GET", "^/apps/?$", page_handler("apps.html")},
      {"GET", "^/clients/?$", page_handler("clients.html")},
      {"GET", "^/config/?$", page_handler("config.html")},
      {"GET", "^/password/?$", page_handler("password.html")},
      {"GET", "^/users/?$", page_handler("users.html")},
      {"GET", "^/welcome/?$", getWelcomePage},
      {"GET", "^/troubleshooting/?$", page_handler("troubleshooting.html")},
      {"GET", "^/vms/?$", page_handler("vms.html", {{"Cache-Control", "no-cache, no-store, must-revalidate"},
                                                    {"Pragma", "no-cache"},
                                                    {"Expires", "0"}})},
      {"POST", "^/api/pin$", savePin},
      {"GET", "^/api/readiness$", getReadiness},
      {"GET", "^/api/browser/status$", getBrowserStatus},
      {"GET", "^/api/configLocale$", getConfigLocale},
      {"POST", "^/api/restart$", restart},
      {"POST", "^/api/password$", savePassword},
      // The unescaped dots are part of the routes as published.
      {"GET", "^/images/veltrane.ico$", getFavicon},
      {"GET", "^/images/qlmlogo.ico$", getFavicon},
      {"GET", "^/images/logo-veltrane-45.png$", getLogoImage},
      {"GET", "^/images/qlmlogo\\.svg$", getLogoImage},
      {"GET", "^/assets\\/.+$", getAsset},
    };
    for (auto &route : vm_web_routes()) {
      table.push_back(std::move(route));
    }
    return table;
  }

  void register_web_routes(web_server_t &server) {
    for (auto &route : web_route_table()) {
      server.routes[route.pattern][route.method] = std::move(route.handler);
    }
    server.default_routes["GET"] = default_get;
    for (const char *method : {"PUT", "PATCH", "POST", "DELETE"}) {
      server.default_routes[method] = default_other;
    }
  }

}  // namespace confighttp
